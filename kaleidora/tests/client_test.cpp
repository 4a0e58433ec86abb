// What the engine reads of Kaleidora through the object handed to it, the language alias
// against the locale and the folders beside the program, the program's own path against
// Python's view of the process, and the splitting of a command-line text.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client.h"
#include "cmdline.h"
#include "orvan/renderjob.h"
#include "testfiles.h"

namespace {

// The engine-facing object of a local client over client, as the engine gets it.
struct Facing {
    explicit Facing(CKxApplicationClient *client) : local(client, nullptr, 0)
    {
        object = reinterpret_cast<XObject>(KxSpawnInstance(&local, nullptr));
        local.held = reinterpret_cast<KxInterfaceObject *>(object);
    }
    template <class F> F Slot(int i) { return XCOM_METHOD(object, i, F); }
    CLocalAPIClient local;
    XObject object = nullptr;
};

typedef KxResult (*TextSlot)(XObject, const char **);

TEST(KaleidoraClient, TheEngineReadsTheProductsAnswersThroughItsSlots)
{
    CKaleidoraClient client;
    Facing f(&client);
    XObject o = f.object;
    EXPECT_EQ(f.Slot<int32_t (*)(XObject)>(3)(o), 2);
    EXPECT_EQ(f.Slot<int32_t (*)(XObject)>(4)(o), 0x39);  // 0x38 and the user interface bit
    EXPECT_EQ((uint32_t)f.Slot<int32_t (*)(XObject)>(5)(o), 0x300465BFu);
    char version[32];
    snprintf(version, sizeof version, "%d.%dv%d", f.Slot<int32_t (*)(XObject)>(8)(o),
             f.Slot<int32_t (*)(XObject)>(9)(o), f.Slot<int32_t (*)(XObject)>(10)(o));
    EXPECT_STREQ(version, "13.0v1");
    struct {
        int slot;
        uint32_t result;
        const char *text;
    } texts[] = {{6, 0, "kaleidora"},       {7, KXE_NOTIMPL, nullptr}, {11, KXE_NOTIMPL, nullptr},
                 {12, KXE_NOTIMPL, nullptr}, {16, 0, "FHW"},           {17, 0, "A1_AppKaleidora"},
                 {22, KXE_NOTIMPL, nullptr}, {23, KXE_NOTIMPL, nullptr}};
    for (auto &t : texts) {
        const char *text = "untouched";
        EXPECT_EQ((uint32_t)f.Slot<TextSlot>(t.slot)(o, &text), t.result) << t.slot;
        if (t.text) {
            EXPECT_STREQ(text, t.text) << t.slot;
        }
    }
    EXPECT_EQ((uint32_t)f.Slot<KxResult (*)(XObject)>(20)(o), KXE_NOTIMPL);
    const char *name = nullptr, *key = nullptr;
    EXPECT_EQ((uint32_t)f.Slot<KxResult (*)(XObject, const char **, const char **)>(24)(o, &name, &key), KXE_RANGE);
    char buffer[16];
    EXPECT_EQ((uint32_t)f.Slot<KxResult (*)(XObject, const char *, char *, int32_t)>(21)(o, "resource", buffer, 16),
              KXE_NOTFOUND);

    // The value array the engine would read without feature flag 0x100: empty.
    XObject array = nullptr;
    ASSERT_EQ(XCOM_METHOD(o, 0, XCOMQueryFunc)(o, KxGuid(KX_VALUEARRAY_IID_TEXT), &array), 0);
    int32_t type = 0;
    const char *typeName = nullptr;
    EXPECT_EQ(XCOM_METHOD(array, 3, KxResult (*)(XObject, int32_t *))(array, &type), 0);
    EXPECT_EQ(type, 3);
    EXPECT_EQ(XCOM_METHOD(array, 4, TextSlot)(array, &typeName), 0);
    EXPECT_STREQ(typeName, "string");
    EXPECT_EQ(XCOM_METHOD(array, 5, int32_t (*)(XObject))(array), 0);
    EXPECT_EQ((uint32_t)XCOM_METHOD(array, 14, KxResult (*)(XObject, uint32_t, char *, int32_t))(array, 0, buffer, 16),
              KXE_RANGE);
    EXPECT_EQ((uint32_t)XCOM_METHOD(array, 8, KxResult (*)(XObject, int32_t))(array, 1), KXE_NOTIMPL);
    KxRelease(array);
}

// A client of the base's defaults but a path, as another program might give.
struct PathClient : CKxApplicationClient {
    const char *applicationName() override { return nullptr; }
    const char *applicationPath(const char *) override { return "0123456789"; }
    int32_t extraNumber() override { return number; }
    int32_t number = 0;
};

TEST(KaleidoraClient, TheInterfaceTurnsClassAnswersIntoResultsAsTheEngineExpects)
{
    PathClient client;
    Facing f(&client);
    XObject o = f.object;
    EXPECT_EQ(f.Slot<int32_t (*)(XObject)>(8)(o), 1804);  // no major version
    const char *text = "untouched";
    EXPECT_EQ(f.Slot<TextSlot>(6)(o, &text), 0);  // a name of none still answers 0
    EXPECT_EQ(text, nullptr);
    struct {
        int32_t size;
        uint32_t result;
        const char *copied;
    } copies[] = {{10, KXE_SHORTBUFFER, "012345678"}, {11, 0, "0123456789"}, {1, KXE_SHORTBUFFER, ""}};
    for (auto &c : copies) {
        char buffer[16];
        memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ((uint32_t)f.Slot<KxResult (*)(XObject, const char *, char *, int32_t)>(21)(o, "x", buffer, c.size),
                  c.result)
            << c.size;
        EXPECT_STREQ(buffer, c.copied) << c.size;
    }
    int32_t number = -1;
    auto extra = f.Slot<KxResult (*)(XObject, int32_t *)>(14);
    EXPECT_EQ((uint32_t)extra(o, &number), KXE_NOTIMPL);
    client.number = 5;
    EXPECT_EQ(extra(o, &number), 0);
    EXPECT_EQ(number, 5);
}

// The render job the program hands the engine: a driver may reach any slot of it (a
// turntable's step count, a movie's rate), so none is empty; what the program does not
// implement says so, and the driver's defaults stand in.
TEST(KaleidoraClient, EverySlotOfTheRenderJobAnswers)
{
    KaleidoraJob job;
    KaleidoraJobInit(&job, nullptr, "setup", "out/frame", 0);
    const auto *m = reinterpret_cast<const RenderJobMethods *>(job.pair.methods);
    const auto *slots = reinterpret_cast<void *const *>(m);
    for (size_t i = 0; i < sizeof(RenderJobMethods) / sizeof(void *); i++)
        EXPECT_NE(slots[i], nullptr) << "slot " << i;
    XObject self = &job.pair;
    int32_t frames = 7, rate = 7;
    EXPECT_EQ((uint32_t)m->GetTurntableFrames(self, &frames), KXE_NOTIMPL);
    EXPECT_EQ((uint32_t)m->GetMovieFrameRate(self, &rate), KXE_NOTIMPL);
    XObject image = self;
    EXPECT_EQ((uint32_t)m->GetBakeImage(self, &image), KXE_NOTIMPL);
    EXPECT_EQ(image, nullptr);
}

TEST(KaleidoraClient, LanguageNamesFollowTheLanguageIdentifier)
{
    struct {
        uint32_t id;
        const char *name;
    } cases[] = {{0x0404, "Chinese"},  {0x0804, "Chinese-Simplified"}, {0x0C04, "English"},
                 {0x0405, "Czech"},    {0x0407, "German"},             {0x0C07, "German"},
                 {0x0416, "Portuguese-Brazilian"}, {0x0816, "English"}, {0x0419, "Russian"},
                 {0x041F, "Turkish"},  {0x0411, "Japanese"},           {0x0409, "English"},
                 {0x040C, "French"},   {0x0415, "Polish"},             {0x0000, "English"}};
    for (auto &c : cases)
        EXPECT_STREQ(KaleidoraLanguageName(c.id), c.name) << std::hex << c.id;
}

// Run in a child started from a copy of this program beside a lang folder: the alias the
// engine reads once, as KALEIDORA_WANT_ALIAS says.
TEST(KaleidoraClientChild, GivesTheLanguageAliasOnce)
{
    const char *want = getenv("KALEIDORA_WANT_ALIAS");
    if (!want)
        GTEST_SKIP() << "run by LanguageAliasFollowsTheLocaleAndTheFoldersBesideTheProgram";
    CKaleidoraClient client;
    Facing f(&client);
    auto alias = f.Slot<KxResult (*)(XObject, const char **, const char **)>(19);
    const char *name = nullptr, *path = nullptr;
    ASSERT_EQ(alias(f.object, &name, &path), 0);
    EXPECT_STREQ(name, "language");
    EXPECT_STREQ(path, want);
    const char *name2 = "untouched", *path2 = "untouched";
    EXPECT_EQ((uint32_t)alias(f.object, &name2, &path2), KXE_RANGE);
    EXPECT_STREQ(name2, "untouched");
    EXPECT_STREQ(path2, "untouched");
}

TEST(KaleidoraClient, LanguageAliasFollowsTheLocaleAndTheFoldersBesideTheProgram)
{
    ScratchDir dir{"language"};
    const std::string withFolder = dir.Path("a"), withFile = dir.Path("b");
    for (const std::string &d : {withFolder, withFile, withFolder + "/lang", withFile + "/lang"})
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0) << d;
    ASSERT_EQ(mkdir((withFolder + "/lang/German").c_str(), 0700), 0);
    WriteWholeFile(withFile + "/lang/German", "not a folder");
    struct {
        const std::string *folder;
        const char *lang;
        const char *alias;
    } cases[] = {{&withFolder, "de_DE.UTF-8", "program:lang/German"},
                 {&withFolder, "zh_HK.UTF-8", "program:lang/English"},
                 {&withFile, "de_DE.UTF-8", "program:lang/English"},
                 {&withFolder, "fr_FR.UTF-8", "program:lang/English"}};  // no lang/French
    for (auto &c : cases) {
        const std::string program = *c.folder + "/kaleidora_tests";
        unlink(program.c_str());
        ASSERT_EQ(link(ProgramPath().c_str(), program.c_str()), 0) << program;
        RunTestInChild("KaleidoraClientChild.GivesTheLanguageAliasOnce",
                       {std::string("LANG=") + c.lang, "LC_ALL=", "LC_MESSAGES=",
                        std::string("KALEIDORA_WANT_ALIAS=") + c.alias, "LD_LIBRARY_PATH=" + ProgramDir()},
                       program);
    }
}

// Run in a child started from a path longer than 255 characters: the program's own path
// is the whole of what Python reads for this process.
TEST(KaleidoraProgramChild, PathIsWhatTheSystemSays)
{
    if (!getenv("KALEIDORA_CHECK_PATH"))
        GTEST_SKIP() << "run by TheProgramPathIsWholePastTwoHundredFiftyFiveCharacters";
    char *path = KaleidoraProgramPath();
    ASSERT_NE(path, nullptr);
    const std::string python =
        RunCommand("/usr/bin/python3 -c 'import os; print(os.readlink(\"/proc/" + std::to_string(getpid()) +
                   "/exe\"), end=\"\")'");
    EXPECT_EQ(std::string(path), python);
    EXPECT_GT(strlen(path), 255u);
    free(path);
}

TEST(KaleidoraProgram, TheProgramPathIsWholePastTwoHundredFiftyFiveCharacters)
{
    ScratchDir dir{"longpath"};
    std::string folder = dir.path();
    while (folder.size() < 300) {
        folder += "/" + std::string(60, 'd');
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    }
    const std::string program = folder + "/kaleidora_tests";
    ASSERT_EQ(link(ProgramPath().c_str(), program.c_str()), 0);
    RunTestInChild("KaleidoraProgramChild.PathIsWhatTheSystemSays",
                   {"KALEIDORA_CHECK_PATH=1", "LD_LIBRARY_PATH=" + ProgramDir()}, program);
}

void Collect(void *data, const char *word) { static_cast<std::vector<std::string> *>(data)->push_back(word); }

TEST(KaleidoraCommandLine, TextSplitsIntoWordsAsTheProgramLineSays)
{
    struct {
        const char *text;
        std::vector<std::string> words;
    } cases[] = {
        {"-a  \"b c\"  /d", {"-a", "b c", "-d"}},
        {"\"/x y\"", {"-x y"}},
        {"\"\" x", {"", "x"}},
        {"\"open to the end", {"open to the end"}},
        {"\"ab\"c d", {"ab", "c", "d"}},
        {"/", {"-"}},
        {"a\tb", {"a", "b"}},
        {"a\nb", {"a\nb"}},  // only spaces and tabs separate
        {"", {}},
        {" \t ", {}},
        {"x\"y", {"x\"y"}},  // a quote inside a word is the word's
    };
    for (auto &c : cases) {
        std::string text = c.text;
        std::vector<std::string> words;
        EXPECT_EQ(KaleidoraSplitCommandLine(&text[0], Collect, &words), (int32_t)c.words.size()) << c.text;
        EXPECT_EQ(words, c.words) << c.text;
    }
    EXPECT_EQ(KaleidoraSplitCommandLine(nullptr, Collect, nullptr), 0);
}

} // namespace
