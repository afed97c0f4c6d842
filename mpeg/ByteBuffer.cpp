/*
 * Keeps a malloc'd block whose capacity only rises, and lets the cursor's bulk append enlarge it
 * before copying. Growth replaces the block, so addresses taken from it earlier are dead
 * afterwards.
 */
#include "mpeg/ByteBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

ByteBuffer::ByteBuffer(int32_t capacity)
{
    if (capacity <= 0)
        capacity = 1024;
    data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(capacity)));
    size = data ? capacity : 0;
}

ByteBuffer::~ByteBuffer() { std::free(data); }

bool ByteBuffer::Grow(int32_t index)
{
    if (index < 0)
        return false;
    // Capacity 1000 and index 1000 give max(1, 500), so 1500; with index 5000 the first term wins
    // and the capacity becomes exactly 5001.
    int64_t add = std::max<int64_t>(static_cast<int64_t>(index) - size + 1, size / 2);
    int64_t cap = static_cast<int64_t>(size) + add;
    if (cap > INT32_MAX)
        cap = INT32_MAX;
    if (cap <= index)
        return false;
    auto* p = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(cap)));
    if (!p)
        return false;
    if (data && size > 0)
        std::memcpy(p, data, static_cast<size_t>(size));
    std::free(data);
    data = p;
    size = static_cast<int32_t>(cap);
    return true;
}

int ByteBuffer::Flush(HANDLE file, int32_t& count)
{
    if (count <= 0)
        return 0;
    DWORD written = 0;
    if (!WriteFile(file, data, static_cast<DWORD>(count), &written, nullptr) ||
        written != static_cast<DWORD>(count))
        return 0;
    count = 0;
    return 1;
}

bool ByteBufferCursor::Append(const uint8_t* p, int32_t n)
{
    if (n <= 0)
        return true;
    // Summed in 64 bits, so that the 32-bit pos + n + 1 below cannot overflow.
    if (static_cast<int64_t>(pos) + n + 1 > INT32_MAX)
        return false;
    if (pos + n + 1 >= buf->size && !buf->Grow(pos + n + 1))
        return false;
    std::memcpy(buf->data + pos, p, static_cast<size_t>(n));
    pos += n;
    return true;
}
