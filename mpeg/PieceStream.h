#pragma once
// A stream kept as pieces of source files and bytes of its own, read back like a file without
// ever being written out: the splitter's cut video, which the multiplexer reads back to pack it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mpeg/ByteSource.h"
#include "platform/win/WinFile.h"

class PieceStream {
public:
    using Opener = std::function<std::unique_ptr<ByteSource>(const std::string&)>;

    // Sources are local files unless an opener is given. The table of pieces is kept in blocks
    // of `blockPieces`.
    explicit PieceStream(Opener open = nullptr, uint32_t blockPieces = 32768);
    ~PieceStream();
    PieceStream(const PieceStream&) = delete;
    PieceStream& operator=(const PieceStream&) = delete;

    // Full blocks of the table go to this file (made and deleted by the caller), so that the
    // memory stays the same however long the stream grows; without one, or when it cannot be
    // written, they stay in memory. False when it cannot be opened.
    bool SpillTo(const std::string& path);

    // The number of a source by its name (the same name gives the same number).
    int Source(const std::string& name);
    // n bytes of source `source` from `offset`; joins the piece before when they follow it there.
    void AppendSource(int source, int64_t offset, uint32_t n);
    // n bytes of the stream's own.
    void AppendBytes(const uint8_t* p, uint32_t n);
    int64_t Length() const { return length_; }
    // Ends the stream at `length` (not past its end); false when the table cannot be read back.
    bool Truncate(int64_t length);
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
    static_assert(sizeof(Piece) == 24, "pieces are spilled as they are");
    // A block of the table in the spill file.
    struct Block {
        int64_t start;   // where its first piece begins in the stream
        int64_t fileAt;  // where it lies in the spill file
        uint32_t count;
    };
    class Reader;

    void NewPiece(const Piece& p);
    bool LoadBlock(const Block& b, std::vector<Piece>& out) const;

    Opener open_;
    uint32_t blockPieces_;
    std::vector<std::string> sources_;
    std::vector<Block> spilled_;
    std::vector<Piece> pieces_;  // the pieces after the spilled blocks
    HANDLE spill_ = INVALID_HANDLE_VALUE;
    int64_t spillEnd_ = 0;
    std::vector<uint8_t> own_;
    int64_t length_ = 0;
};
