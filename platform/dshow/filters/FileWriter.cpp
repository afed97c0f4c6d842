/*
 * Writes incoming samples to a file through a descriptor that lives from Pause to Stop. Pause
 * opens the file named by SetFileName under the rule chosen by SetMode, the pin's Receive hands
 * samples to Write, and Stop closes the descriptor. m_lock guards state and settings, while
 * m_receiveLock guards the descriptor and the end offset. Where both are needed, m_lock is taken
 * first; Write takes just m_receiveLock.
 */
#include "platform/dshow/filters/FileWriter.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/com/ComMemory.h"
#include "platform/dshow/filters/BuiltinFilters.h"
#include "platform/win/WinStrings.h"

namespace {
const REGPINTYPES kTypes = {&GUID_NULL, &GUID_NULL};
const AMOVIESETUP_PIN kPins[] = {{u"in", FALSE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kTypes}};
// MERIT_DO_NOT_USE keeps the writer out of automatic graph building, so an application has to
// create it by class identifier.
const AMOVIESETUP_FILTER kSetup = {&CLSID_FileWriter, u"File writer", MERIT_DO_NOT_USE, 1, kPins};
dshow::BuiltinFilterInstaller g_install(kSetup, &FileWriter::CreateInstance);
constexpr uint32_t kErrorFileExists = 80;
}  // namespace

CUnknown* FileWriter::CreateInstance(LPUNKNOWN outer, HRESULT* phr) { return new FileWriter(outer, phr); }

// The pin's constructor takes the address of m_lock, so m_lock has to stay declared before m_pin.
FileWriter::FileWriter(LPUNKNOWN outer, HRESULT* phr)
    : CBaseFilter("File Writer", outer, &m_lock, CLSID_FileWriter, phr), m_pin(this, phr) {}

FileWriter::~FileWriter() {
  if (m_fd >= 0) ::close(m_fd);
}

HRESULT FileWriter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  // IFileSinkFilter2 extends IFileSinkFilter, so one pointer answers both requests.
  if (riid == IID_IFileSinkFilter || riid == IID_IFileSinkFilter2)
    return GetInterface(static_cast<IFileSinkFilter2*>(this), ppv);
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

CBasePin* FileWriter::GetPin(int n) { return n == 0 ? &m_pin : nullptr; }

HRESULT FileWriter::Pause() {
  CAutoLock lock(&m_lock);
  // Only the step out of Stopped opens the file; pausing a running filter keeps the descriptor and
  // m_end, so writing goes on where it was.
  if (m_State == State_Stopped) {
    if (m_file.empty()) return VFW_E_WRONG_STATE;
    std::string path = win::WideToUtf8(m_file);
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    if (m_mode & AM_FILE_OVERWRITE) {
      flags |= O_TRUNC;
    } else {
      struct stat st {};
      // An existing file of zero bytes passes this test and is used.
      if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) return HRESULT_FROM_WIN32(kErrorFileExists);
    }
    int fd = ::open(path.c_str(), flags, 0644);
    // With O_CREAT a missing file is no error, so ENOENT points to a missing directory in the
    // path.
    if (fd < 0) return HRESULT_FROM_WIN32(errno == ENOENT ? 3u : 5u);
    CAutoLock rl(&m_receiveLock);
    m_fd = fd;
    m_end = 0;
  }
  return CBaseFilter::Pause();
}

HRESULT FileWriter::Stop() {
  CAutoLock lock(&m_lock);
  HRESULT hr = CBaseFilter::Stop();
  // Waits for a Write in progress, so the descriptor is not closed under it; a later Write finds
  // -1 and is refused.
  CAutoLock rl(&m_receiveLock);
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
  return hr;
}

HRESULT FileWriter::Write(IMediaSample* sample) {
  CAutoLock rl(&m_receiveLock);
  if (m_fd < 0) return VFW_E_WRONG_STATE;
  BYTE* data = nullptr;
  HRESULT hr = sample->GetPointer(&data);
  if (FAILED(hr)) return hr;
  LONG len = sample->GetActualDataLength();
  if (len < 0) return E_INVALIDARG;
  REFERENCE_TIME start = 0, stop = 0;
  // The start time is a byte offset, not a time. A sample with start 512 and length 100 fills
  // bytes 512 to 611 and sets m_end to 612, where a following sample without times would go.
  LONGLONG offset = m_end;
  if (SUCCEEDED(sample->GetTime(&start, &stop))) {
    if (start < 0) return E_INVALIDARG;
    offset = start;
  }
  size_t done = 0;
  // pwrite may take fewer bytes than asked, so the loop continues from what was done; an
  // interrupted call is repeated.
  while (done < static_cast<size_t>(len)) {
    ssize_t n = ::pwrite(m_fd, data + done, static_cast<size_t>(len) - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // No room on the disk, or none left under the file-size limit: the disk is full for it.
      return HRESULT_FROM_WIN32(errno == ENOSPC || errno == EFBIG || errno == EDQUOT ? 112u : 29u);
    }
    done += static_cast<size_t>(n);
  }
  // Going back to rewrite an earlier part, such as a header, must not pull the end back.
  if (offset + len > m_end) m_end = offset + len;
  return S_OK;
}

HRESULT FileWriter::SetFileName(LPCOLESTR file, const AM_MEDIA_TYPE* mt) {
  if (!file) return E_POINTER;
  CAutoLock lock(&m_lock);
  if (m_State != State_Stopped) return VFW_E_WRONG_STATE;
  m_file = file;
  if (mt) m_fileType = *mt;
  else m_fileType.InitMediaType();
  return S_OK;
}

HRESULT FileWriter::GetCurFile(LPOLESTR* file, AM_MEDIA_TYPE* mt) {
  if (!file) return E_POINTER;
  CAutoLock lock(&m_lock);
  *file = nullptr;
  if (m_file.empty()) return E_FAIL;
  // Counts the terminator: a five-character name needs six OLECHARs. The caller frees the block
  // with CoTaskMemFree.
  size_t bytes = (m_file.size() + 1) * sizeof(OLECHAR);
  *file = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
  if (!*file) return E_OUTOFMEMORY;
  std::memcpy(*file, m_file.c_str(), bytes);
  if (mt) CopyMediaType(mt, &m_fileType);
  return S_OK;
}

// Allowed in any state, but the mode is read only when Pause opens the file, so a change while
// running waits for the next start.
HRESULT FileWriter::SetMode(DWORD flags) {
  if (flags & ~AM_FILE_OVERWRITE) return E_INVALIDARG;
  CAutoLock lock(&m_lock);
  m_mode = flags;
  return S_OK;
}

HRESULT FileWriter::GetMode(DWORD* flags) {
  if (!flags) return E_POINTER;
  CAutoLock lock(&m_lock);
  *flags = m_mode;
  return S_OK;
}

FileWriterInputPin::FileWriterInputPin(FileWriter* writer, HRESULT* phr)
    : CRenderedInputPin("File Writer input", writer, &writer->m_lock, phr, u"in"), m_writer(writer) {}

HRESULT FileWriterInputPin::CheckMediaType(const CMediaType*) { return S_OK; }

HRESULT FileWriterInputPin::Receive(IMediaSample* sample) {
  HRESULT hr = CBaseInputPin::Receive(sample);
  // Anything but S_OK, including success codes such as S_FALSE, means the sample is not to be
  // written.
  if (hr != S_OK) return hr;
  hr = m_writer->Write(sample);
  // A failed write marks the pin and reports EC_ERRORABORT with the error code, so the application
  // learns of it as well as the upstream filter.
  if (FAILED(hr)) {
    m_bRunTimeError = TRUE;
    m_writer->NotifyEvent(EC_ERRORABORT, hr, 0);
  }
  return hr;
}
