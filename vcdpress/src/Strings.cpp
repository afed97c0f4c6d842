/*
 * Looks up texts through an exchangeable source function, guarded by one lock.
 */
#include "vcdpress/src/Strings.h"

#include <mutex>

namespace vcdp {
namespace {
std::mutex g_lock;
std::function<std::string(int)> g_source;
}  // namespace

void SetStringSource(std::function<std::string(int id)> source)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_source = std::move(source);
}

std::string LoadText(int id)
{
    std::lock_guard<std::mutex> hold(g_lock);
    // Runs under the lock, so the source must not call LoadText or SetStringSource itself.
    if (g_source)
        return g_source(id);
    // Without a source, id 129 gives "#129".
    std::string text(1, '#');
    text.append(std::to_string(id));
    return text;
}

}  // namespace vcdp
