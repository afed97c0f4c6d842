#pragma once
// Sees the bytes of a stream as they are kept, in order, so that a reader that needs all of them
// once need not read the stream back: the splitter's cut video for the multiplexer's video scan.
#include <cstddef>
#include <cstdint>

class ByteTap {
public:
    virtual ~ByteTap() = default;
    // The next n bytes of the stream.
    virtual void Append(const uint8_t* p, size_t n) = 0;
    // The stream was cut back and now ends at `length`.
    virtual void Truncate(int64_t length) = 0;
    // The stream begins again, empty.
    virtual void Clear() = 0;
};
