/*
 * Checks the sample Hapset documents in the two sample folders. They import into a freshly created
 * database, load back in the order they were added, and play without blank Actions. Every sample
 * file parses, and no file name or Hapset name is shared across the folders. Import refuses
 * incomplete or null documents and databases that were never created.
 */
#include <dirent.h>

#include <fstream>
#include <map>
#include <sstream>

#include "HapsetJson.h"
#include "ManagerState.h"
#include "TestSupport.h"

namespace {

// A file that cannot be opened gives an empty string, which the import test asserts against.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

using SamplesTest = ManagerFixture;

TEST_F(SamplesTest, SampleDocumentsImportIntoANewDatabaseAndPlay) {
    TempFolder folder;
    const std::string path = folder.file("samples.db");
    ASSERT_EQ(0, TM_CreateHapsetDatabase(path.c_str()));
    for (const char* name : {"belt-heartbeat", "belt-sweep", "two-belt-swell"}) {
        const std::string document =
            readFile(std::string(HAPSET_SAMPLES_DIR) + "/" + name + ".json");
        ASSERT_FALSE(document.empty()) << name;
        EXPECT_EQ(0, TM_AddHapsetDocumentToDatabase(path.c_str(), document.c_str())) << name;
    }
    // Loading returns the number of Hapsets, and their indexes follow the order in which the
    // documents were added.
    ASSERT_EQ(3, TM_LoadHapsetDatabase(&state, path.c_str()));
    EXPECT_STREQ("belt-heartbeat", TM_GetHapsetName(&state, 0));
    EXPECT_STREQ("belt-sweep", TM_GetHapsetName(&state, 1));
    EXPECT_STREQ("two-belt-swell", TM_GetHapsetName(&state, 2));

    // Every sample plays on a controller with two 8-tactor segments without a blank Action.
    ASSERT_EQ(0, TM_AddController(&state, 0));
    TM_AddSegmentToController(&state, 0, "\x01\x08\x09\x10");
    for (int32_t index = 0; index < 3; ++index) {
        HapsetOutput output{};
        // Tactor 1 with tactor placement and unit scale factors; a command of 0 would mark a blank
        // Action.
        const int32_t count = TM_PlayHapset(&state, 0, &output, index, 1, -1, 1, 1, 1, 1);
        ASSERT_GT(count, 0) << index;
        for (int32_t i = 0; i < count; ++i) {
            EXPECT_NE(0, output.actionList[i]->command) << index << " action " << i;
        }
        // Released inside the loop because each play gets a fresh output.
        TM_ReleaseHapsetOutput(&output);
    }
}

// Both sample sets are installed side by side and imported into one database by users: a file
// name or a Hapset name that means two different patterns would make one replace the other.
TEST(SamplesInstalled, NoTwoSamplesShareAFileOrHapsetName) {
    // Maps each file name and each Hapset name to the first path that used it.
    std::map<std::string, std::string> byFile, byName;
    size_t files = 0;
    for (const char* folder : {HAPSET_SAMPLES_DIR, VIBROCTL_SAMPLES_DIR}) {
        DIR* dir = opendir(folder);
        ASSERT_NE(nullptr, dir) << folder;
        while (const dirent* entry = readdir(dir)) {
            const std::string file = entry->d_name;
            // Only names ending in .json count, which also skips the . and .. entries.
            if (file.size() < 5 || file.compare(file.size() - 5, 5, ".json") != 0) {
                continue;
            }
            const std::string path = std::string(folder) + "/" + file;
            Hapset hapset("default");
            ASSERT_TRUE(HapsetFromJsonText(hapset, readFile(path).c_str())) << path;
            ++files;
            // The message is built only on failure, when the key is already present, so operator[]
            // reads the earlier path instead of inserting.
            EXPECT_TRUE(byFile.emplace(file, path).second)
                << path << " and " << byFile[file] << " share their file name";
            EXPECT_TRUE(byName.emplace(hapset.name, path).second)
                << path << " and " << byName[hapset.name] << " share the Hapset name "
                << hapset.name;
        }
        closedir(dir);
    }
    // At least six documents across both folders, so an empty or wrong folder cannot pass
    // unnoticed.
    EXPECT_GE(files, 6u);
}

TEST(SamplesImport, RefusesUnreadableDocumentsAndMissingFiles) {
    TempFolder folder;
    const std::string path = folder.file("import.db");
    ASSERT_EQ(0, TM_CreateHapsetDatabase(path.c_str()));
    // A document with only a name is refused, and so is a null pointer.
    EXPECT_EQ(-1, TM_AddHapsetDocumentToDatabase(path.c_str(), "{\"name\": \"half\"}"));
    EXPECT_EQ(-1, TM_AddHapsetDocumentToDatabase(path.c_str(), nullptr));
    const std::string sample = readFile(std::string(HAPSET_SAMPLES_DIR) + "/belt-sweep.json");
    // A valid sample is refused when the database file was never created.
    EXPECT_EQ(-1, TM_AddHapsetDocumentToDatabase(folder.file("absent.db").c_str(), sample.c_str()));
    // A separate state outside any fixture. The created database holds no Hapsets, so loading it
    // fails with HAPSET_NOTHING_LOADED.
    HapsetManagerState state{};
    TM_InitializeHapsetManager(&state);
    EXPECT_EQ(-1, TM_LoadHapsetDatabase(&state, path.c_str()));
    EXPECT_EQ(HAPSET_NOTHING_LOADED, TM_GetLastTMError(&state));
    TM_ReleaseHapsetManagerState(&state);
}

}  // namespace
