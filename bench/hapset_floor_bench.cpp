// TM_LoadHapsetDatabase against its floor, measured in the same run: the same rows stepped with
// SQLite and their documents parsed (and freed) with cJSON, which is the least any loader of this
// database does. Prints the rows of the speed table as markdown:
//   | path | kit | floor | ratio | goal |
// Each figure is the median of 5 runs of the processor time the loading thread used (user and
// system), which on a machine shared with builds tells the work done where the wall clock would
// tell the neighbours' load; both loads run on the calling thread alone. The largest resident
// set of a fresh process that loads 10,000 rows is measured in a child process, so the parent's
// own tables do not count.
#include <cjson/cJSON.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "HapsetManager.h"

namespace {

constexpr int kRuns = 5;
constexpr int kRssRows = 10000;
const int kSizes[] = {1000, 10000, 20000};
constexpr int kSharedRows = 10000;

// Processor time of the calling thread, in milliseconds.
double ThreadMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One stored document of about 2.4 KB, formatted as the kit writes them: 22 pulses over two
// segments and a gain ramp, every row with its own identifier, name and timing. With
// sharedIdentity every row has the same identifier and name and differs only in its ramp's end
// value, as rows saved again and again under one Hapset do.
std::string Document(int row, bool sharedIdentity) {
    cJSON* root = cJSON_CreateObject();
    cJSON_AddNumberToObject(root, "timeFactor", 10);
    char id[40];
    snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", sharedIdentity ? 0 : row,
             sharedIdentity ? 0 : row * 7919);
    cJSON_AddStringToObject(root, "id", id);
    cJSON_AddStringToObject(root, "name",
                            ("pattern " + std::to_string(sharedIdentity ? 0 : row)).c_str());
    cJSON* actions = cJSON_AddArrayToObject(root, "actions");
    for (int a = 0; a < 23; ++a) {
        cJSON* action = cJSON_CreateObject();
        const bool ramp = a == 22;
        cJSON_AddNumberToObject(action, "startTime", a * 5 + row % 7);
        const double pulse[] = {100.0 + row % 50};
        const double gainRamp[] = {32, 10, sharedIdentity ? 100.0 + row / 1000.0 : 200.5, 500, 0};
        cJSON_AddItemToObject(action, "data", ramp ? cJSON_CreateDoubleArray(gainRamp, 5)
                                                   : cJSON_CreateDoubleArray(pulse, 1));
        const int locations[] = {a % 8 + 1, a % 8 + 9};
        cJSON_AddItemToObject(action, "tactorLocations",
                              cJSON_CreateIntArray(locations, a % 3 == 0 ? 2 : 1));
        cJSON_AddNumberToObject(action, "actionType", ramp ? 3 : 0);
        cJSON_AddItemToArray(actions, action);
    }
    cJSON* segments = cJSON_AddArrayToObject(root, "segmentList");
    const int first[] = {1, 8}, second[] = {9, 16};
    cJSON_AddItemToArray(segments, cJSON_CreateIntArray(first, 2));
    cJSON_AddItemToArray(segments, cJSON_CreateIntArray(second, 2));
    char* text = cJSON_Print(root);
    std::string document = text;
    cJSON_free(text);
    cJSON_Delete(root);
    return document;
}

// A database file of rows rows; answers the average document size in bytes.
size_t MakeDatabase(const std::string& path, int rows, bool sharedIdentity = false) {
    unlink(path.c_str());
    if (TM_CreateHapsetDatabase(path.c_str()) != 0) {
        fprintf(stderr, "cannot create %s\n", path.c_str());
        exit(1);
    }
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO Hapset VALUES(?1,?2,2,?3)", -1, &insert, nullptr);
    size_t bytes = 0;
    for (int row = 0; row < rows; ++row) {
        const std::string document = Document(row, sharedIdentity);
        bytes += document.size();
        const std::string id = document.substr(document.find("\"id\":\t\"") + 7, 36);
        sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, "pattern", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 3, document.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return bytes / rows;
}

// The kit: a fresh manager state loading every row. Answers milliseconds.
double KitLoad(const std::string& path, int rows) {
    HapsetManagerState state{};
    TM_InitializeHapsetManager(&state);
    const double start = ThreadMilliseconds();
    const int32_t added = TM_LoadHapsetDatabase(&state, path.c_str());
    const double elapsed = ThreadMilliseconds() - start;
    TM_ReleaseHapsetManagerState(&state);
    if (added != rows) {
        fprintf(stderr, "the kit loaded %d of %d rows\n", added, rows);
        exit(1);
    }
    return elapsed;
}

// The floor: open, step every row, parse its document and free the tree.
double FloorLoad(const std::string& path, int rows) {
    const double start = ThreadMilliseconds();
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, "SELECT * FROM Hapset", -1, &select, nullptr);
    int parsed = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
        cJSON* document =
            cJSON_Parse(reinterpret_cast<const char*>(sqlite3_column_text(select, 3)));
        parsed += document ? 1 : 0;
        cJSON_Delete(document);
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    const double elapsed = ThreadMilliseconds() - start;
    if (parsed != rows) {
        fprintf(stderr, "the floor parsed %d of %d rows\n", parsed, rows);
        exit(1);
    }
    return elapsed;
}

// The child's side of the resident-set measurement: load once and print the largest resident
// set in kilobytes.
int LoadAndReportRss(const char* path) {
    HapsetManagerState state{};
    TM_InitializeHapsetManager(&state);
    const int32_t added = TM_LoadHapsetDatabase(&state, path);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    printf("%d %ld\n", added, usage.ru_maxrss);
    TM_ReleaseHapsetManagerState(&state);
    return added > 0 ? 0 : 1;
}

// Runs this program again to load path in a fresh process; answers its largest resident set in
// megabytes (10^6 bytes).
double MaxRssMegabytes(const std::string& path) {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        perror("readlink");
        exit(1);
    }
    self[length] = '\0';
    const std::string command = std::string("'") + self + "' --load-and-report-rss '" + path + "'";
    FILE* child = popen(command.c_str(), "r");
    int added = 0;
    long kilobytes = 0;
    if (!child || fscanf(child, "%d %ld", &added, &kilobytes) != 2 || pclose(child) != 0 ||
        added != kRssRows) {
        fprintf(stderr, "the resident-set child failed\n");
        exit(1);
    }
    return kilobytes * 1024.0 / 1e6;
}

// The medians of kRuns loads of path by the kit and by the floor, in milliseconds.
std::pair<double, double> MedianLoads(const std::string& path, int rows) {
    std::vector<double> kit, floor;
    for (int run = 0; run < kRuns; ++run) {
        floor.push_back(FloorLoad(path, rows));
        kit.push_back(KitLoad(path, rows));
    }
    return {Median(kit), Median(floor)};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "--load-and-report-rss") == 0)
        return LoadAndReportRss(argv[2]);
    char folder[] = "/tmp/hapset-bench-XXXXXX";
    if (!mkdtemp(folder)) {
        perror("mkdtemp");
        return 1;
    }
    std::vector<double> kitPerRow, floorPerRow;
    std::string growthKit, growthFloor;
    double rss = 0;
    printf("| path | kit | floor | ratio | goal |\n|---|---|---|---|---|\n");
    for (int rows : kSizes) {
        const std::string path = std::string(folder) + "/rows" + std::to_string(rows) + ".db";
        const size_t documentBytes = MakeDatabase(path, rows);
        const auto [k, f] = MedianLoads(path, rows);
        printf("| `TM_LoadHapsetDatabase`, %d rows (~%.1f KB JSON each), CPU time | %.1f ms | "
               "SQLite step + cJSON parse of the same rows: %.1f ms | %.2fx | <= 1.5x |\n",
               rows, documentBytes / 1000.0, k, f, k / f);
        fflush(stdout);
        kitPerRow.push_back(k * 1000 / rows);
        floorPerRow.push_back(f * 1000 / rows);
        growthKit += (growthKit.empty() ? "" : " / ") + std::to_string(static_cast<int>(k)) + " ms";
        growthFloor +=
            (growthFloor.empty() ? "" : " / ") + std::to_string(static_cast<int>(f)) + " ms";
        if (rows == kRssRows)
            rss = MaxRssMegabytes(path);
        unlink(path.c_str());
    }
    printf("| growth 1k -> 10k -> 20k rows | %s (%.1f / %.1f / %.1f us per row) | %s (%.1f / %.1f "
           "/ %.1f us per row) | %.2fx per row at 20k against 1k | linear |\n",
           growthKit.c_str(), kitPerRow[0], kitPerRow[1], kitPerRow[2], growthFloor.c_str(),
           floorPerRow[0], floorPerRow[1], floorPerRow[2], kitPerRow[2] / kitPerRow[0]);
    printf("| max RSS after loading %d rows (fresh process) | %.1f MB | | | <= 40 MB |\n", kRssRows,
           rss);
    // Rows that share name and identifier are told apart only by the rest of their content.
    const std::string shared = std::string(folder) + "/shared.db";
    MakeDatabase(shared, kSharedRows, true);
    const auto [k, f] = MedianLoads(shared, kSharedRows);
    printf("| `TM_LoadHapsetDatabase`, %d rows sharing one name and identifier, CPU time | %.1f "
           "ms | SQLite step + cJSON parse of the same rows: %.1f ms | %.2fx | <= 1.5x |\n",
           kSharedRows, k, f, k / f);
    unlink(shared.c_str());
    rmdir(folder);
    return 0;
}
