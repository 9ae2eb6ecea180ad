// Database files that other parties made: not a database at all, read-only, locked by another
// process, rows of the wrong types, a 50 MB document, JSON nested 100,000 levels deep. Each must
// end in a clear answer, without hanging, and lose nothing that was loaded before.
#include <fcntl.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

std::string Document(const std::string& id, const std::string& name) {
    return "{\"timeFactor\": 10, \"id\": \"" + id + "\", \"name\": \"" + name +
           "\", \"actions\": [{\"startTime\": 0, \"data\": [100], \"tactorLocations\": [1], "
           "\"actionType\": 0}], \"segmentList\": [[1, 4]]}";
}

const char kAlphaId[] = "a0000000-0000-4000-8000-000000000001";
const char kBetaId[] = "b0000000-0000-4000-8000-000000000002";
const char kGammaId[] = "c0000000-0000-4000-8000-000000000003";

// Runs one statement on the file.
void RunSql(const std::string& file, const char* statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(file.c_str(), &db));
    char* error = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, statement, nullptr, nullptr, &error))
        << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

// One row whose document column holds value, bound with the given SQLite type.
void InsertRow(const std::string& file, const char* id, int type, const std::string& text) {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(file.c_str(), &db));
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "INSERT INTO Hapset VALUES(?1, ?2, ?3, ?4)", -1,
                                            &statement, nullptr));
    sqlite3_bind_text(statement, 1, id, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, "odd", -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(statement, 3, 1);
    switch (type) {
        case SQLITE_INTEGER: sqlite3_bind_int64(statement, 4, 1234567); break;
        case SQLITE_FLOAT: sqlite3_bind_double(statement, 4, 2.5); break;
        case SQLITE_BLOB: sqlite3_bind_blob(statement, 4, text.data(), static_cast<int>(text.size()),
                                            SQLITE_TRANSIENT); break;
        case SQLITE_NULL: sqlite3_bind_null(statement, 4); break;
        default: sqlite3_bind_text(statement, 4, text.data(), static_cast<int>(text.size()),
                                   SQLITE_TRANSIENT);
    }
    EXPECT_EQ(SQLITE_DONE, sqlite3_step(statement));
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

long PeakResidentKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Two Hapsets loaded from a sound file, then the hostile file.
class HostileFilesTest : public ManagerFixture {
  protected:
    void SetUp() override {
        ManagerFixture::SetUp();
        char folder[] = "/tmp/drovo-hostile-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(folder));
        m_folder = folder;
        m_good = Path("good.db");
        ASSERT_EQ(0, TM_CreateHapsetDatabase(m_good.c_str()));
        ASSERT_EQ(0, TM_AddHapsetDocumentToDatabase(m_good.c_str(),
                                                    Document(kAlphaId, "alpha").c_str()));
        ASSERT_EQ(0, TM_AddHapsetDocumentToDatabase(m_good.c_str(),
                                                    Document(kBetaId, "beta").c_str()));
        ASSERT_EQ(2, TM_LoadHapsetDatabase(&state, m_good.c_str()));
    }
    void TearDown() override {
        SetImmutable(Path("readonly.db"), false);
        ManagerFixture::TearDown();
        ASSERT_EQ(0, system(("rm -rf " + m_folder).c_str()));
    }

    std::string Path(const char* name) const { return m_folder + "/" + name; }

    // A copy of the sound file with the table and the one extra row given.
    std::string CopyOfGood(const char* name) {
        std::string path = Path(name);
        std::ifstream in(m_good, std::ios::binary);
        std::ofstream out(path, std::ios::binary);
        out << in.rdbuf();
        return path;
    }

    // Nothing that was loaded before is lost.
    void ExpectLoadedKept(int32_t count = 2) {
        EXPECT_EQ(count, TM_GetLoadedHapsetSize(&state));
        EXPECT_STREQ("alpha", TM_GetHapsetName(&state, 0));
        EXPECT_STREQ("beta", TM_GetHapsetName(&state, 1));
    }

    // The file's writes are refused even to root, which file modes do not stop. False when the
    // file system cannot mark files immutable.
    static bool SetImmutable(const std::string& path, bool on) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        int flags = 0;
        bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        close(fd);
        return done;
    }

    std::string m_folder;
    std::string m_good;
};

TEST_F(HostileFilesTest, FileThatIsNotADatabaseIsRefused) {
    std::string path = Path("text.db");
    std::ofstream(path) << std::string(100000, 'x');
    StdoutCapture capture;
    EXPECT_EQ(-1, TM_LoadHapsetDatabase(&state, path.c_str()));
    const int32_t code = TM_GetLastTMError(&state);
    EXPECT_TRUE(code == 402015 || code == 402016) << code;
    EXPECT_EQ(-1, TM_SaveHapset(&state, 0, "alpha", kAlphaId));
    capture.Finish();
    ExpectLoadedKept();
}

TEST_F(HostileFilesTest, ReadOnlyFileRefusesSaves) {
    std::string path = CopyOfGood("readonly.db");
    chmod(path.c_str(), 0444);
    if (getuid() == 0 && !SetImmutable(path, true))
        GTEST_SKIP() << "root ignores file modes and this file system has no immutable files";
    StdoutCapture capture;
    // The same two Hapsets: nothing new to add.
    EXPECT_EQ(-1, TM_LoadHapsetDatabase(&state, path.c_str()));
    EXPECT_EQ(402015, TM_GetLastTMError(&state));
    EXPECT_EQ(-1, TM_SaveHapset(&state, 0, "alpha again", kAlphaId));
    EXPECT_EQ(502000, TM_GetLastTMError(&state));
    EXPECT_EQ(-1, TM_DeleteHapsetFromDatabase(&state, 0, kAlphaId));
    EXPECT_EQ(502000, TM_GetLastTMError(&state));
    capture.Finish();
    ExpectLoadedKept();
}

TEST_F(HostileFilesTest, FileLockedByAnotherProcessAnswersAtOnce) {
    std::string path = CopyOfGood("locked.db");
    int ready[2], release[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(release));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db, "BEGIN EXCLUSIVE; INSERT INTO Hapset VALUES('x','x',1,'x');", nullptr,
                     nullptr, nullptr);
        char byte = 1;
        (void)!write(ready[1], &byte, 1);
        (void)!read(release[0], &byte, 1);
        _exit(0);
    }
    char byte;
    ASSERT_EQ(1, read(ready[0], &byte, 1));
    StdoutCapture capture;
    EXPECT_EQ(-1, TM_LoadHapsetDatabase(&state, path.c_str()));
    EXPECT_EQ(-1, TM_SaveHapset(&state, 0, "alpha again", kAlphaId));
    EXPECT_EQ(502000, TM_GetLastTMError(&state));
    EXPECT_EQ(-1, TM_DeleteHapsetFromDatabase(&state, 0, kAlphaId));
    EXPECT_EQ(502000, TM_GetLastTMError(&state));
    capture.Finish();
    ASSERT_EQ(1, write(release[1], &byte, 1));
    int status = 0;
    waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        close(fd);
    ExpectLoadedKept();
}

TEST_F(HostileFilesTest, RowsOfTheWrongTypesAreSkipped) {
    std::string path = CopyOfGood("types.db");
    RunSql(path, "DELETE FROM Hapset");
    InsertRow(path, "i", SQLITE_INTEGER, "");
    InsertRow(path, "f", SQLITE_FLOAT, "");
    InsertRow(path, "n", SQLITE_NULL, "");
    InsertRow(path, "b", SQLITE_BLOB, std::string("\x01\x02\x00\xff{", 5));
    InsertRow(path, "t", SQLITE_TEXT, "{\"timeFactor\": \"ten\"}");
    InsertRow(path, kGammaId, SQLITE_TEXT, Document(kGammaId, "gamma"));
    // A blob that holds a whole document is still a document.
    InsertRow(path, "blob-doc", SQLITE_BLOB,
              Document("d0000000-0000-4000-8000-000000000004", "delta"));
    StdoutCapture capture;
    EXPECT_EQ(2, TM_LoadHapsetDatabase(&state, path.c_str()));
    EXPECT_EQ(5, TM_GetHapsetLoadSkipped(&state));
    capture.Finish();
    ExpectLoadedKept(4);
    EXPECT_STREQ("gamma", TM_GetHapsetName(&state, 2));
}

TEST_F(HostileFilesTest, FiftyMegabyteDocumentEndsWithoutExhaustingMemory) {
    std::string path = CopyOfGood("big.db");
    std::string big = Document(kGammaId, std::string(50 << 20, 'n'));
    InsertRow(path, kGammaId, SQLITE_TEXT, big);
    big.clear();
    big.shrink_to_fit();
    const long before = PeakResidentKilobytes();
    StdoutCapture capture;
    // Loaded with its name cut to 63 characters, or refused past a documented bound.
    int32_t added = TM_LoadHapsetDatabase(&state, path.c_str());
    capture.Finish();
    EXPECT_TRUE(added == 1 || added == -1) << added;
    // The document itself is 50 MB; a load that copies it a few times is fine, one that grows
    // without bound is not.
    EXPECT_LT(PeakResidentKilobytes() - before, 1024L * 1024);
    ExpectLoadedKept(added == 1 ? 3 : 2);
}

TEST_F(HostileFilesTest, DeeplyNestedJsonIsSkipped) {
    std::string path = CopyOfGood("nested.db");
    const size_t depth = 100000;
    InsertRow(path, "arrays", SQLITE_TEXT, std::string(depth, '[') + std::string(depth, ']'));
    std::string objects;
    for (size_t i = 0; i < depth; ++i)
        objects += "{\"a\":";
    InsertRow(path, "objects", SQLITE_TEXT, objects + "1" + std::string(depth, '}'));
    InsertRow(path, kGammaId, SQLITE_TEXT, Document(kGammaId, "gamma"));
    StdoutCapture capture;
    EXPECT_EQ(1, TM_LoadHapsetDatabase(&state, path.c_str()));
    EXPECT_EQ(2, TM_GetHapsetLoadSkipped(&state));
    capture.Finish();
    ExpectLoadedKept(3);
}

// A "Hapset" that is a view without end: the load must stop at its bound with an error
// instead of collecting rows until memory runs out.
TEST_F(HostileFilesTest, EndlessViewStopsAtTheLoadBound) {
    std::string path = Path("endless.db");
    RunSql(path,
           "CREATE VIEW Hapset AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
           "SELECT 'id' || i AS uuid, 'name' AS name, 1 AS segments, "
           "'{\"timeFactor\": 10}' AS hapsetdata FROM n");
    const long before = PeakResidentKilobytes();
    StdoutCapture capture;
    EXPECT_EQ(-1, TM_LoadHapsetDatabase(&state, path.c_str()));
    EXPECT_EQ(402021, TM_GetLastTMError(&state));
    capture.Finish();
    EXPECT_LT(PeakResidentKilobytes() - before, 512L * 1024);
    ExpectLoadedKept();
}

}  // namespace
