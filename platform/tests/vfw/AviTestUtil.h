#pragma once
// Helpers of the AVI layer tests: packet lists as ffprobe sees them and as our reader reads
// them, and a sample-by-sample copy through the AVIFile calls.
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "platform/vfw/AviFile.h"

namespace avitest {

struct Packet {
  int64_t size = 0;
  bool key = false;
  std::string md5;  // lower-case hex of the data
  bool operator==(const Packet& o) const { return size == o.size && key == o.key && md5 == o.md5; }
};
inline void PrintTo(const Packet& p, std::ostream* os) {
  *os << "{" << p.size << (p.key ? " K " : " _ ") << p.md5 << "}";
}
using PacketMap = std::map<int, std::vector<Packet>>;  // by stream index

// ffprobe -show_packets -show_data_hash MD5 (empty map when ffprobe fails).
PacketMap ProbePackets(const std::string& file);
// ffprobe's stream list: index, type, codec, tag, size, rate, channels, frame count.
std::string ProbeStreams(const std::string& file);
// Every chunk of every stream read through AVIStreamRead, convenient reads from the start
// (empty chunks, dropped frames that ffprobe does not list, left out).
PacketMap ReadPackets(const std::string& file);
std::string Md5Hex(const void* data, size_t n);

// Copies every stream (record, format, samples with their key-frame flags) of src into a
// new file dst through the AVIFile calls, interleaving the streams by time.
HRESULT CopyThroughAviFile(const std::string& src, const std::string& dst);

std::string Quote(const std::string& s);
std::vector<uint8_t> ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes);
// Offset of the first chunk or list with this id (lists: this type) at or after `from`, or -1.
long FindFourcc(const std::vector<uint8_t>& bytes, const char id[4], size_t from = 0);

}  // namespace avitest
