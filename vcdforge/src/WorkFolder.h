#pragma once
// A private folder for one conversion's temporary files, with a name no other conversion or
// process uses; it and everything in it are removed when the object goes.
#include <string>

namespace vcdf {

class WorkFolder {
public:
    WorkFolder();
    ~WorkFolder();
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    bool Ok() const { return !path_.empty(); }
    const std::string& Path() const { return path_; }
    // A path inside the folder for `name`; names handed out are never repeated.
    std::string File(const std::string& name);
    // Removes one file of the folder (no error when it is not there).
    static void Remove(const std::string& path);

    // The folder of the conversion that runs on this thread, for the parts that make their own
    // files (the multiplexer); NULL outside a conversion.
    static WorkFolder* Current();
    class Scope {
    public:
        explicit Scope(WorkFolder* folder);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        WorkFolder* previous_;
    };

private:
    std::string path_;
    unsigned counter_ = 0;
};

// A sibling of `final` to write into, renamed over `final` only when the work succeeded.
class OutputFile {
public:
    explicit OutputFile(const std::string& final);
    ~OutputFile();  // removes the working file unless committed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool Ok() const { return !working_.empty(); }
    const std::string& Working() const { return working_; }
    bool Commit();

private:
    std::string final_, working_;
};

}  // namespace vcdf
