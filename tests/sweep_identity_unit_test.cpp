// A campaign's identity in process: the hash it is made of, a program's
// build identity found in its file, and what a refusal names.
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <unistd.h>

#include "tools/common/build_identity.h"
#include "tools/common/host_io.h"
#include "tools/sweep/sha256.h"
#include "tools/sweep/sweep_identity.h"

namespace {

TEST(Sha256, KnownDigests)
{
    // The test vectors of FIPS 180-2: one block, two blocks (the padding
    // spills over), and a million bytes; and 55 bytes, the most whose
    // padding and length still fit their one block (digest by coreutils'
    // sha256sum).
    const std::pair<std::string, std::string> cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto &[text, digest] : cases)
        EXPECT_EQ(sha256::of(text), digest) << text.size() << " bytes";
    sha256::Hasher pieces;
    for (char c : std::string("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))
        pieces.add(std::string_view(&c, 1));
    EXPECT_EQ(pieces.hex(), cases[2].second);
}

TEST(ProgramIdentity, TheMarkInTheFileElseItsBytes)
{
    std::string dir = testing::TempDir();
    auto file = [&](const std::string &name, const std::string &bytes) {
        std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    };
    std::string mark = kBuildIdentityMark;
    // A program holds the mark alone too (the reader's own literal): the
    // identity is the one that follows it with text.
    std::string program = file("prog", "\x7f" "ELF" + mark + std::string(1, '\0') + "junk" + mark +
                                           "humitrace 0.1, sources 12ab, build host" + std::string(1, '\0') + "tail");
    EXPECT_EQ(sweep::program_identity(program), "humitrace 0.1, sources 12ab, build host");
    std::string script = file("script", "#!/bin/sh\nexec humitrace-sim \"$@\"\n");
    EXPECT_EQ(sweep::program_identity(script), "file sha256 " + sha256::of("#!/bin/sh\nexec humitrace-sim \"$@\"\n"));
    EXPECT_EQ(sweep::program_identity(dir + "/none"), "");
    // This program's own identity is the build's.
    EXPECT_EQ(std::string(kBuildIdentity).rfind(mark + "humitrace ", 0), 0u);
}

TEST(Identity, ARefusalNamesTheFirstDifference)
{
    sweep::Identity a{"sha256 " + std::string(64, '1'), "humitrace 0.1, sources aa, build host", {{"faults", "h1"}, {"resets", "h2"}},
                      "humitrace 0.1, sources aa, build host", "--bound 60"};
    struct Case {
        const char *what;
        void (*change)(sweep::Identity &);
        const char *message;
    };
    const Case cases[] = {
        {"image", [](sweep::Identity &b) { b.image = "sha256 " + std::string(64, '2'); },
         "the image: sha256 1111111111111111... against sha256 2222222222222222..."},
        {"simulator", [](sweep::Identity &b) { b.simulator = "humitrace 0.1, sources bb, build host"; },
         "the simulator: humitrace 0.1, sources aa, build host against humitrace 0.1, sources bb, build host"},
        {"sub-campaigns", [](sweep::Identity &b) { b.definition.pop_back(); },
         "the definition: 2 sub-campaigns against 1"},
        {"a name", [](sweep::Identity &b) { b.definition[1].first = "held"; },
         "the definition: the 2nd sub-campaign is `resets` against `held`"},
        {"an axis", [](sweep::Identity &b) { b.definition[0].second = "h3"; },
         "the definition: the axes or options of sub-campaign `faults`"},
        {"the judge", [](sweep::Identity &b) { b.judge = "humitrace 0.2"; },
         "the judge (humitrace-sweep): humitrace 0.1, sources aa, build host against humitrace 0.2"},
        {"the bound", [](sweep::Identity &b) { b.judging = "--bound 5"; },
         "the judging options: --bound 60 against --bound 5"},
    };
    EXPECT_EQ(sweep::difference(a, a), std::nullopt);
    for (const Case &c : cases) {
        sweep::Identity b = a;
        c.change(b);
        EXPECT_EQ(sweep::difference(a, b).value_or("none"), c.message) << c.what;
        EXPECT_NE(a.digest(), b.digest()) << c.what;
        EXPECT_EQ(sweep::identity_from_json(sweep::to_json(b)), b) << c.what;
    }
}

// A scratch folder is made under $TMPDIR, or under /dev/shm (else /tmp)
// when TMPDIR is unset or empty.
TEST(ScratchFolder, UnderTmpdirElseTheSystemsWhenItIsUnsetOrEmpty)
{
    const char *was = std::getenv("TMPDIR");
    const std::string saved = was ? was : "";
    std::string own = ::testing::TempDir();
    while (own.size() > 1 && own.back() == '/')
        own.pop_back();
    const std::string system = ::access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
    struct {
        const char *what;
        const char *tmpdir; // nullptr: unset
        std::string under;
    } cases[] = {{"unset", nullptr, system}, {"empty", "", system}, {"a folder", own.c_str(), own}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.tmpdir)
            ::setenv("TMPDIR", c.tmpdir, 1);
        else
            ::unsetenv("TMPDIR");
        std::string error;
        const std::string dir = host_io::scratch_folder("scratch-test-", error);
        EXPECT_EQ(error, "");
        EXPECT_EQ(dir.rfind(c.under + "/scratch-test-", 0), 0u) << dir;
        if (!dir.empty())
            ::rmdir(dir.c_str());
    }
    if (was)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

} // namespace
