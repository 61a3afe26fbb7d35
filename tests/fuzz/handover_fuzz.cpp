// Any app manager path and set of existing files: what is started is the file
// the path names (the path, or what lies between its quotes when it is quoted
// whole; or .\ and that), possibly with one extension, that a probe found
// first, and its command line is the path as read, one blank and the argument.
#include <vector>

#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    ResetFake(input);
    fake.createProcessFails = input.ConsumeProbability<float>() < 0.1f;
    std::string argument = input.ConsumeBool() ? "\"Uninstall\"" : ConsumeCString(input, MAX_PATH - 1);
    uint32_t answers = input.ConsumeIntegral<uint32_t>();
    std::string path = ConsumeCString(input, MAX_PATH - 1);

    std::vector<bool> said;
    fake.nameExists = [&](const std::string &) {
        said.push_back((answers >> (said.size() % 32)) & 1);
        return said.back();
    };

    bool ended = false;
    try {
        RunAppManager(path.c_str(), argument.c_str());
    } catch (const ProcessExit &exit) {
        FUZZ_CHECK(exit.status == 0);
        ended = true;
    }

    bool quoted = path.size() >= 3 && path.front() == '"' && path.back() == '"';
    std::string file = quoted ? path.substr(1, path.size() - 2) : path;
    const std::vector<std::string> &probes = fake.probedNames;
    FUZZ_CHECK(probes.size() == said.size() && probes.size() <= 4);
    if (path.empty() || argument.empty())
        FUZZ_CHECK(probes.empty() && fake.started.empty() && !ended);
    for (const std::string &name : probes)
        FUZZ_CHECK(StartsWith(name, file) || StartsWith(name, ".\\" + file));

    FUZZ_CHECK(ended == !fake.started.empty());
    if (!ended) {
        bool found = !said.empty() && said.back();
        FUZZ_CHECK(!found || fake.createProcessFails);
        return 0;
    }
    // Started: the last probe found it, and every one before did not.
    FUZZ_CHECK(!said.empty() && said.back());
    for (size_t i = 0; i + 1 < said.size(); ++i)
        FUZZ_CHECK(!said[i]);
    const std::string &name = fake.started[0].applicationName;
    FUZZ_CHECK(name == probes.back());
    bool known = false;
    for (const std::string &base : {file, ".\\" + file})
        for (const char *extension : {"", ".com", ".exe", ".bat", ".cmd"})
            known = known || name == base + extension;
    FUZZ_CHECK(known);
    FUZZ_CHECK(fake.started[0].commandLine == path + " " + argument);
    return 0;
}
