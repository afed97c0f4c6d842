// Builds without Qt Multimedia: no sound device, the Audio Renderer stays silent.
namespace qtmedia {
void InstallAudioDevice() {}
int AudioOutputCount() { return 0; }
}  // namespace qtmedia
