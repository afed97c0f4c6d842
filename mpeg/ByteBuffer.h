#pragma once
// A growable byte array. Users keep their own fill count; the buffer knows only its capacity.
#include <cstdint>

#include "platform/win/WinFile.h"

class ByteBuffer {
public:
    // Capacity 1024 when `capacity` is 0 or negative.
    explicit ByteBuffer(int32_t capacity);
    virtual ~ByteBuffer();
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    // Grows so that the byte at `index` is addressable: capacity += max(index - capacity + 1,
    // capacity / 2). False (old block kept) when memory runs out or the size would pass 2 GiB.
    bool Grow(int32_t index);
    // Writes the first `count` bytes to `file`; on success count becomes 0 and the result is 1,
    // otherwise 0 with count kept. A count of 0 or less writes nothing and gives 0.
    int Flush(HANDLE file, int32_t& count);

    uint8_t* data = nullptr;
    int32_t size = 0;
};

// A write position into a ByteBuffer, held by value.
struct ByteBufferCursor {
    int32_t pos = 0;
    ByteBuffer* buf = nullptr;

    void Init(ByteBuffer* b)
    {
        buf = b;
        pos = 0;
    }
    // The address of byte i (growing when i >= capacity), or null when the buffer cannot grow.
    uint8_t* At(int32_t i)
    {
        if (i >= buf->size && !buf->Grow(i))
            return nullptr;
        return buf->data + i;
    }
    // Stores one byte at the position and advances; false when the buffer cannot grow.
    bool Append(uint8_t b)
    {
        if (pos + 1 >= buf->size && !buf->Grow(pos + 1))
            return false;
        buf->data[pos++] = b;
        return true;
    }
    bool Append(const uint8_t* p, int32_t n);
    void Back(int32_t n) { pos = pos > n ? pos - n : 0; }
};
