#include "JobFixture.h"

#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace vutra::test {

JobFixture::JobFixture(std::map<std::string, std::string> jobEnvironment)
    : m_jobEnvironment(std::move(jobEnvironment)) {}

void JobFixture::SetUp() {
    root = dir.path();
    dd = root + "data/ann/";
    makeFolders({"data", "data/ann", "data/ann/updates"});
    writeEnv("");
}

void JobFixture::makeFolders(std::initializer_list<const char*> relative) {
    for (const char* d : relative) ::mkdir((root + d).c_str(), 0700);
}

void JobFixture::writeEnv(const std::string& extra) {
    writeFile(root + "env.xml", "<env><app_ver>5.2.1</app_ver><user>ann</user><data_dir>" + root +
                                    "data/</data_dir><this_user_app_data_dir>" + dd +
                                    "</this_user_app_data_dir>" + extra + "</env>");
}

std::map<std::string, std::string> JobFixture::jobEnv(std::map<std::string, std::string> env) {
    env.insert(m_jobEnvironment.begin(), m_jobEnvironment.end());
    env.emplace("VUTRA_UI", "headless");
    env.emplace("VUTRA_TRANSCRIPT", root + "transcript.jsonl");
    env.emplace("VUTRA_SITE_HOST", site ? site->hostPort() : "127.0.0.1:1");
    env.emplace("VUTRA_SITE_SCHEME", "http");
    // A pass phrase, so that the FTP job starts; the credentials it fetches need not decipher.
    env.emplace("VUTRA_CREDENTIALS_PASSPHRASE", "the tests' pass phrase");
    env.emplace("ERRS_REPORT_DIR", root + "reports");
    return env;
}

RunResult JobFixture::runJob(std::map<std::string, std::string> env) {
    return run({VUTRA_BIN, root + "env.xml"}, jobEnv(std::move(env)), 120);
}

RunResult JobFixture::runScript(const std::string& script, std::map<std::string, std::string> env) {
    env["UPD"] = dd + "updates";
    return run({"/bin/bash", "-c", script, VUTRA_BIN, root + "env.xml"}, jobEnv(std::move(env)), 120);
}

RunResult JobFixture::runOnASmallDisk(std::map<std::string, std::string> env, const std::string& size) {
    const std::string inside = "mount -t tmpfs -o size=" + size +
                               " tmpfs \"$UPD\" && { \"$0\" \"$1\"; s=$?; ls -A \"$UPD\"; echo $s; }";
    RunResult r;
    for (const char* how : {"unshare -Urm", "unshare -m"}) {
        r = runScript(std::string(how) + " bash -c '" + inside + "' \"$0\" \"$1\"", env);
        if (!r.out.empty()) break;
    }
    return r;
}

std::string JobFixture::placedOnTheSmallDisk(const RunResult& r, const std::vector<std::string>& names) {
    std::vector<std::string> held;
    size_t start = 0;
    for (size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1)
        held.push_back(r.out.substr(start, end - start));
    if (!held.empty()) held.pop_back();  // the status
    std::string bits, others;
    for (const auto& name : names)
        bits += std::find(held.begin(), held.end(), name) != held.end() ? '1' : '0';
    for (const auto& name : held) {
        if (std::find(names.begin(), names.end(), name) == names.end()) others += " " + name;
    }
    return bits + others;
}

std::vector<std::string> JobFixture::transcript() {
    return readLines(root + "transcript.jsonl");
}

std::vector<std::string> JobFixture::transcriptWithoutProgress() {
    std::vector<std::string> out;
    for (const auto& line : transcript()) {
        if (line.find(R"("op":"SetFileProgress")") != std::string::npos) continue;
        if (line.find(R"("op":"SetTitleText")") != std::string::npos &&
            line.find("% Complete") != std::string::npos)
            continue;
        out.push_back(line);
    }
    return out;
}

void JobFixture::expectProgressRises(bool everyEntryEndsAt100) {
    int last = -1;
    for (const auto& line : transcript()) {
        const auto j = nlohmann::json::parse(line);
        if (j["op"] == "SetFileProgress") {
            EXPECT_GE(j["percent"].get<int>(), last) << line;
            last = j["percent"].get<int>();
        } else if (j["op"] == "MarkCompletedEntry") {
            if (everyEntryEndsAt100 || j["done"].get<bool>()) {
                EXPECT_EQ(last, 100) << line;
            }
            last = -1;  // the entry's end
        } else if (j["op"] == "SelectCompletedEntry") {
            last = -1;  // the next entry's start (a failed HTTP entry has no tick)
        }
    }
}

bool JobFixture::transcriptHas(const std::string& fragment) {
    const auto lines = transcript();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(fragment) != std::string::npos; });
}

std::vector<std::string> JobFixture::boxTitles() {
    std::vector<std::string> titles;
    for (const auto& l : transcript()) {
        const auto op = nlohmann::json::parse(l);
        if (op.at("op") == "MsgBox") titles.push_back(op.at("title"));
    }
    return titles;
}

std::string JobFixture::notNothingOrAResumablePart(const std::string& folder, const std::string& name) {
    const auto names = listFolder(folder);
    if (names.empty()) return "";
    const std::string part = "." + name + ".part";
    const std::string record = readFile(folder + "/" + part + ".json");
    if (names == std::vector<std::string>{part, part + ".json"}) {
        const auto parsed = nlohmann::json::parse(record, nullptr, false);
        if (parsed.is_object() && parsed.value("received", uint64_t{0}) > 0) return "";
    }
    std::string held;
    for (const auto& n : names) held += n + " ";
    return held + "(record: " + record + ")";
}

int JobFixture::countLines(const std::string& path, const std::string& fragment) {
    int n = 0;
    for (const auto& l : readLines(path)) n += l.find(fragment) != std::string::npos;
    return n;
}

std::string JobFixture::lastLine(const std::string& err) {
    const std::string text = !err.empty() && err.back() == '\n' ? err.substr(0, err.size() - 1) : err;
    return text.substr(text.rfind('\n') + 1);
}

}  // namespace vutra::test
