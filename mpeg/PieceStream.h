#pragma once
// A stream kept as pieces of source files and bytes of its own, read back like a file without
// ever being written out: the splitter's cut video, which the multiplexer reads twice.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mpeg/ByteSource.h"

class PieceStream {
public:
    using Opener = std::function<std::unique_ptr<ByteSource>(const std::string&)>;

    // Sources are local files unless an opener is given.
    explicit PieceStream(Opener open = nullptr);

    // The number of a source by its name (the same name gives the same number).
    int Source(const std::string& name);
    // n bytes of source `source` from `offset`; joins the piece before when they follow it there.
    void AppendSource(int source, int64_t offset, uint32_t n);
    // n bytes of the stream's own.
    void AppendBytes(const uint8_t* p, uint32_t n);
    int64_t Length() const { return length_; }
    // Ends the stream at `length` (not past its end).
    void Truncate(int64_t length);
    void Clear();

    // A reader of the stream as it stands (it must not change while the reader is used): its
    // sources are opened by the reader itself. Null when the stream is empty.
    std::unique_ptr<ByteSource> Open() const;
    // Reads n bytes at `at`; false when they are not all there or a source fails.
    bool ReadAt(int64_t at, uint8_t* p, uint32_t n) const;

private:
    struct Piece {
        int64_t start;   // where the piece begins in the stream
        int64_t from;    // where its bytes begin in the source, or in own_
        uint32_t length;
        int32_t source;  // -1: own bytes
    };
    class Reader;

    Opener open_;
    std::vector<std::string> sources_;
    std::vector<Piece> pieces_;
    std::vector<uint8_t> own_;
    int64_t length_ = 0;
};
