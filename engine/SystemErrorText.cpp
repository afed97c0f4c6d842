/*
 * Maps a fixed set of Win32 error numbers to English sentences held in the code, so the text does
 * not depend on the system's language or on a system call. Numbers outside the set still give a
 * text that carries the value.
 */
#include "engine/SystemErrorText.h"

#include "platform/win/WinFile.h"

std::string SystemErrorText(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS:
      return "The operation completed successfully.";
    case ERROR_FILE_NOT_FOUND:
      return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND:
      return "The system cannot find the path specified.";
    case ERROR_ACCESS_DENIED:
      return "Access is denied.";
    case ERROR_INVALID_HANDLE:
      return "The handle is invalid.";
    case ERROR_HANDLE_EOF:
      return "Reached the end of the file.";
    case ERROR_FILE_EXISTS:
      return "The file exists.";
    case ERROR_INVALID_PARAMETER:
      return "The parameter is incorrect.";
    case 29:  // ERROR_WRITE_FAULT
      return "The system cannot write to the specified device.";
    case ERROR_DISK_FULL:
      return "There is not enough space on the disk.";
    case ERROR_ALREADY_EXISTS:
      return "Cannot create a file when that file already exists.";
    // For example, 1234 gives "Error 1234."
    default:
      return "Error " + std::to_string(error) + ".";
  }
}
