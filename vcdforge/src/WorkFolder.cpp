/*
 * Gives each conversion a private mkdtemp folder and lets its output grow under a temporary name
 * beside the target. The folder in use is found through a thread-local pointer that Scope sets and
 * restores. A constructor that fails leaves its path empty, which Ok reports and the destructor
 * takes as nothing to remove.
 */
#include "vcdforge/src/WorkFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace vcdf {
namespace {

thread_local WorkFolder* tCurrent = nullptr;

// TMPDIR goes before TMP; a variable that is unset, empty or not a directory is passed over.
std::string TemporaryRoot()
{
    for (const char* var : {"TMPDIR", "TMP"}) {
        const char* v = getenv(var);
        struct stat st;
        if (v && *v && stat(v, &st) == 0 && S_ISDIR(st.st_mode))
            return v;
    }
    return "/tmp";
}

}  // namespace

WorkFolder::WorkFolder()
{
    std::string pattern = TemporaryRoot() + "/vcdforge-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()))
        path_ = buf.data();
}

WorkFolder::~WorkFolder()
{
    if (path_.empty())
        return;
    if (DIR* d = opendir(path_.c_str())) {
        // Names are gathered before anything is unlinked, so the directory does not change while
        // readdir walks it.
        std::vector<std::string> names;
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        closedir(d);
        for (const std::string& n : names)
            unlink((path_ + "/" + n).c_str());
    }
    rmdir(path_.c_str());
}

std::string WorkFolder::File(const std::string& name)
{
    // Only makes up a name, creating no file: asking for "a" twice gives a.1 and a.2.
    return path_ + "/" + name + "." + std::to_string(++counter_);
}

void WorkFolder::Remove(const std::string& path)
{
    if (!path.empty())
        unlink(path.c_str());
}

WorkFolder* WorkFolder::Current() { return tCurrent; }

WorkFolder::Scope::Scope(WorkFolder* folder) : previous_(tCurrent) { tCurrent = folder; }
WorkFolder::Scope::~Scope() { tCurrent = previous_; }

OutputFile::OutputFile(const std::string& final) : final_(final)
{
    if (final.empty())
        return;
    // Being in the target's own directory keeps the later rename within one file system.
    std::string pattern = final + ".partial-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    int fd = mkstemp(buf.data());
    if (fd < 0)
        return;
    close(fd);
    working_ = buf.data();
}

OutputFile::~OutputFile()
{
    if (!working_.empty())
        unlink(working_.c_str());
}

bool OutputFile::Commit()
{
    if (working_.empty())
        return false;
    // mkstemp makes the file readable by its owner only; the output gets the usual mode.
    mode_t mask = umask(0);
    // umask can only be read by setting it, so the old value is put back at once; a mask of 022
    // gives mode 0644.
    umask(mask);
    chmod(working_.c_str(), 0666 & ~mask);
    if (rename(working_.c_str(), final_.c_str()) != 0)
        return false;
    // An empty name keeps the destructor from unlinking and makes a second Commit return false.
    working_.clear();
    return true;
}

}  // namespace vcdf
