// Builds without Qt Multimedia: no sound device, the Audio Renderer stays silent.
namespace qtmedia {
void InstallAudioDevice() {}
}  // namespace qtmedia
