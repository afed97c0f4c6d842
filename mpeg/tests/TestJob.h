/*
 * Appends what the code under test reports to public vectors in call order, for the test to
 * inspect once the run is over. Count and Has search the messages alone, not the logs or errors. A
 * test sets stopAfter before the run to make ShouldContinue refuse from a chosen call on.
 */
#pragma once
// A job double for the MPEG code: records texts and progress, stops on request, makes temporary
// files in its own folder.
#include <atomic>
#include <string>
#include <vector>

#include "mpeg/MpegJob.h"
#include "platform/win/WinFile.h"
#include "tests/harness/TestEnv.h"

class TestJob : public MpegJob {
public:
    TestJob() : dir_(cwtest::MakeTempDir("mpegjob")) {}
    void Message(const std::string& t) override { messages.push_back(t); }
    void Log(const std::string& t) override { logs.push_back(t); }
    void Error(const std::string& t) override { errors.push_back(t); }
    void LogString(int id) override { logs.push_back("string " + std::to_string(id)); }
    void ReportProgress(double p) override { progress.push_back(p); }
    void SetProgressSubStep(int i) override { subSteps.push_back(i); }
    bool ShouldContinue() override
    {
        ++calls;
        // With stopAfter at 3, calls 1 to 3 get true and later ones false; 0 refuses at once and a
        // negative value sets no limit.
        return stopAfter < 0 || calls <= stopAfter;
    }
    std::string MakeTempFile(const std::string& base) override
    {
        // Deleted paths stay in temps, so the number keeps growing and a repeated base still gets
        // a new name: "x0", then "x1".
        std::string p = dir_ + "/" + base + std::to_string(temps.size());
        temps.push_back(p);
        HANDLE h = CreateFileA(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
        return p;
    }
    bool DeleteTempFile(const std::string& p) override
    {
        deleted.push_back(p);
        return DeleteFileA(p.c_str()) != 0;
    }
    int Count(const std::string& text) const
    {
        int n = 0;
        for (auto& m : messages)
            n += m == text;
        return n;
    }
    bool Has(const std::string& prefix) const
    {
        for (auto& m : messages)
            if (m.rfind(prefix, 0) == 0)
                return true;
        return false;
    }
    const std::string& Dir() const { return dir_; }

    std::vector<std::string> messages, logs, errors, temps, deleted;
    std::vector<double> progress;
    std::vector<int> subSteps;
    long calls = 0;
    long stopAfter = -1;  // ShouldContinue answers no after this many calls

private:
    std::string dir_;
};
