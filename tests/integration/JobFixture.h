#pragma once
// A data folder and an environment file for runs of an update job as Velmora starts it, and what
// the runs leave: the transcript of the window, its message boxes, the files.

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ServerProcess.h"
#include "TestSupport.h"

namespace vutra::test {

class JobFixture : public ::testing::Test {
  protected:
    // `jobEnvironment`: what the job's runs get beside what every run gets.
    explicit JobFixture(std::map<std::string, std::string> jobEnvironment);
    // root: the temporary folder; dd: the user's data folder, data/ann/, with its updates folder.
    void SetUp() override;

    // Folders under root, made in the order given.
    void makeFolders(std::initializer_list<const char*> relative);
    // env.xml in root, naming the data folders; `extra` goes inside <env> at its end.
    void writeEnv(const std::string& extra);

    // `env` over the job's environment over what every run gets (an empty value removes).
    std::map<std::string, std::string> jobEnv(std::map<std::string, std::string> env);
    RunResult runJob(std::map<std::string, std::string> env = {});
    // Runs the job from a bash script: "$0" is the program, "$1" the environment file, $UPD the
    // updates folder.
    RunResult runScript(const std::string& script, std::map<std::string, std::string> env = {});
    // Runs the job (with `env`, as runJob) with a file system of `size` (64 KiB unless said) over
    // the updates folder, in a mount namespace of its own (as root, or as a user in a user
    // namespace). Its output is the folder's listing from inside, before the file system goes, then
    // the job's status; empty when none can be mounted.
    RunResult runOnASmallDisk(std::map<std::string, std::string> env = {}, const std::string& size = "64k");
    // Of such a run: for each of `names`, '1' when the folder held that file at the end and '0'
    // when not, then each other name it held after a blank ("11000000 .g2.bin.part").
    static std::string placedOnTheSmallDisk(const RunResult& r, const std::vector<std::string>& names);

    // The transcript's lines, each a JSON object as text.
    std::vector<std::string> transcript();
    bool transcriptHas(const std::string& fragment);
    // The transcript without its progress events and "N% Complete" titles: what runs with one and
    // with several connections both show.
    std::vector<std::string> transcriptWithoutProgress();
    // Within each entry (up to its tick, or the next row's selection) the progress never goes down, and it
    // ends at 100 for a downloaded entry, or for every entry when `everyEntryEndsAt100`.
    void expectProgressRises(bool everyEntryEndsAt100);
    // The titles of the message boxes shown, in order.
    std::vector<std::string> boxTitles();
    // The lines of a file that contain `fragment`.
    static int countLines(const std::string& path, const std::string& fragment);
    // The last line of a run's standard error, without its line end.
    static std::string lastLine(const std::string& err);
    // What a download of `name` that did not finish may leave in `folder`: nothing, or its part
    // with a record that counts some bytes. "" when that is so; else what the folder holds.
    static std::string notNothingOrAResumablePart(const std::string& folder, const std::string& name);

    TempDir dir;
    std::string root, dd;
    std::optional<ServerProcess> site;  // the maker's web site

  private:
    std::map<std::string, std::string> m_jobEnvironment;
};

}  // namespace vutra::test
