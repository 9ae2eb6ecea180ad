/*
 * Exercises the Hapset model and its JSON form. HapsetFromJsonText fills a Hapset from text and
 * returns false on malformed input, HapsetToJson writes a tab-indented document, and HapsetsEqual
 * compares two Hapsets field by field. An action's numbers are reached through data() and
 * locations() views; data values sit in the Hapset's dataValues, sized by each action's dataCount.
 * Round trips pair the writer with the reader, and FlatHapset turns a Hapset back into the arrays
 * HapsetFromArrays builds from.
 */
#include <cmath>
#include <cstring>

#include "HapsetJson.h"
#include "TestSupport.h"

namespace {

// The id is 36 characters long: longer ids are cut to 36 and shorter ones are refused, as the
// tests below show.
const char kCanonical[] = R"({"timeFactor": 10, "id": "0123456789abcdef0123456789abcdef0123",
  "name": "wave", "actions": [{"startTime": 3, "data": [100.5], "tactorLocations": [1, 2],
  "actionType": 0}], "segmentList": [[1, 8]]})";

// EXPECT_TRUE rather than an assertion lets a failed parse still return the "default" Hapset, so
// the caller's field checks report what went wrong as well.
Hapset read(const char* text) {
    Hapset hapset("default");
    EXPECT_TRUE(HapsetFromJsonText(hapset, text)) << text;
    return hapset;
}

TEST(HapsetJson, ReadsEveryFieldOfTheCanonicalDocument) {
    Hapset hapset = read(kCanonical);
    EXPECT_EQ(10, hapset.timeFactor);
    EXPECT_STREQ("0123456789abcdef0123456789abcdef0123", hapset.id);
    EXPECT_STREQ("wave", hapset.name);
    ASSERT_EQ(1u, hapset.actions.size());
    EXPECT_EQ(3, hapset.actions[0].startTime);
    EXPECT_EQ(std::vector<double>{100.5}, hapset.data(hapset.actions[0]).toVector());
    EXPECT_EQ((std::vector<int32_t>{1, 2}), hapset.locations(hapset.actions[0]).toVector());
    EXPECT_EQ(0, hapset.actions[0].actionType);
    ASSERT_EQ(1u, hapset.segments.size());
    EXPECT_EQ(1, hapset.segments[0].first);
    EXPECT_EQ(8, hapset.segments[0].last);
}

// 2.9 becomes 2, -3.7 becomes -3 and 1.9 becomes 1, so numbers are cut toward zero, not rounded. A
// segment with three numbers keeps only the first two: [3, 5, 9] gives first 3, last 5.
TEST(HapsetJson, KeysMatchInAnyLetterCaseAndIntegersTruncate) {
    Hapset hapset = read(R"({"TIMEFACTOR": 2.9, "ID": "0123456789abcdef0123456789abcdef0123XYZ",
      "Name": "wave", "ACTIONS": [{"STARTTIME": -3.7, "Data": [], "TactorLocations": [],
      "ActionType": 1.9}], "SEGMENTLIST": [[3, 5, 9]]})");
    EXPECT_EQ(2, hapset.timeFactor);
    EXPECT_STREQ("0123456789abcdef0123456789abcdef0123", hapset.id);
    EXPECT_STREQ("wave", hapset.name);
    ASSERT_EQ(1u, hapset.actions.size());
    EXPECT_EQ(-3, hapset.actions[0].startTime);
    EXPECT_EQ(1, hapset.actions[0].actionType);
    EXPECT_TRUE(hapset.data(hapset.actions[0]).empty());
    EXPECT_TRUE(hapset.locations(hapset.actions[0]).empty());
    ASSERT_EQ(1u, hapset.segments.size());
    EXPECT_EQ(3, hapset.segments[0].first);
    EXPECT_EQ(5, hapset.segments[0].last);
}

TEST(HapsetJson, ALongNameIsCutTo63Characters) {
    std::string text = kCanonical;
    // The 6 replaced characters are "wave" with its quotes; 80 n's go in, and the reader keeps the
    // first 63.
    text.replace(text.find("\"wave\""), 6, "\"" + std::string(80, 'n') + "\"");
    Hapset hapset = read(text.c_str());
    EXPECT_EQ(std::string(63, 'n'), hapset.name);
}

TEST(HapsetJson, MalformedDocumentsAreRejectedAndLeaveTheHapsetAlone) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not json", "{\"timeFactor\": 10,"},
        {"not an object", "[1, 2]"},
        {"missing id", R"({"timeFactor": 1, "name": "a", "actions": [], "segmentList": []})"},
        {"short id", R"({"timeFactor": 1, "id": "abc", "name": "a", "actions": [],
          "segmentList": []})"},
        {"id not a string", R"({"timeFactor": 1, "id": 5, "name": "a", "actions": [],
          "segmentList": []})"},
        {"missing timeFactor", R"({"id": "0123456789abcdef0123456789abcdef0123", "name": "a",
          "actions": [], "segmentList": []})"},
        {"timeFactor a string", R"({"timeFactor": "1", "id": "0123456789abcdef0123456789abcdef0123",
          "name": "a", "actions": [], "segmentList": []})"},
        {"name a number", R"({"timeFactor": 1, "id": "0123456789abcdef0123456789abcdef0123",
          "name": 4, "actions": [], "segmentList": []})"},
        {"actions not an array", R"({"timeFactor": 1, "id": "0123456789abcdef0123456789abcdef0123",
          "name": "a", "actions": {}, "segmentList": []})"},
        {"missing segmentList", R"({"timeFactor": 1, "id": "0123456789abcdef0123456789abcdef0123",
          "name": "a", "actions": []})"},
        {"short segment", R"({"timeFactor": 1, "id": "0123456789abcdef0123456789abcdef0123",
          "name": "a", "actions": [], "segmentList": [[1]]})"},
        {"segment of strings", R"({"timeFactor": 1, "id": "0123456789abcdef0123456789abcdef0123",
          "name": "a", "actions": [], "segmentList": [["1", "2"]]})"},
        {"action not an object", R"({"timeFactor": 1, "id": "0123456789abcdef0123456789abcdef0123",
          "name": "a", "actions": [7], "segmentList": []})"},
        {"action without data", R"({"timeFactor": 1, "id": "0123456789abcdef0123456789abcdef0123",
          "name": "a", "actions": [{"startTime": 0, "tactorLocations": [], "actionType": 0}],
          "segmentList": []})"},
        {"data holding a string", R"({"timeFactor": 1, "id": "0123456789abcdef0123456789abcdef0123",
          "name": "a", "actions": [{"startTime": 0, "data": ["x"], "tactorLocations": [],
          "actionType": 0}], "segmentList": []})"},
        {"location not a number", R"({"timeFactor": 1, "id": "0123456789abcdef0123456789abcdef0123",
          "name": "a", "actions": [{"startTime": 0, "data": [], "tactorLocations": [null],
          "actionType": 0}], "segmentList": []})"},
        {"actionType missing", R"({"timeFactor": 1, "id": "0123456789abcdef0123456789abcdef0123",
          "name": "a", "actions": [{"startTime": 0, "data": [], "tactorLocations": []}],
          "segmentList": []})"},
    };
    // A fresh Hapset for each case checks that a document failing partway, such as a bad action
    // after a valid header, leaves no partial name, id, actions or segments behind.
    for (const auto& [label, text] : cases) {
        Hapset hapset("default");
        EXPECT_FALSE(HapsetFromJsonText(hapset, text.c_str())) << label;
        EXPECT_STREQ("default", hapset.name) << label;
        EXPECT_STREQ("00000000-0000-0000-0000-000000000000", hapset.id) << label;
        EXPECT_TRUE(hapset.actions.empty() && hapset.segments.empty()) << label;
    }
    Hapset hapset("default");
    // Null text is refused like malformed text.
    EXPECT_FALSE(HapsetFromJsonText(hapset, nullptr));
}

TEST(HapsetJson, WrittenDocumentReadsBackEqual) {
    // The first makeAction argument is the action type and the second the start time, matching the
    // written document tested below. One action has no data and no locations, to check that empty
    // arrays survive the round trip.
    Hapset original =
        makeHapset("round trip", 10, {{1, 8}, {9, 16}},
                   {makeAction(0, 0, {100}, {1, 9}), makeAction(3, 5, {32, 10, 200, 500, 1}, {2}),
                    makeAction(1, 7, {}, {})});
    const std::string text = HapsetToJson(original);
    Hapset back = read(text.c_str());
    EXPECT_TRUE(HapsetsEqual(original, back));
}

// Each value must be written in digits that read back to the identical double: 0.1 + 0.2 needs 17
// significant digits, 0.1 needs one, and 100 is written without a decimal point. The smallest
// subnormal is written as 4.94065645841247e-324, which still reads back exactly.
TEST(HapsetJson, DataValuesAreWrittenInDigitsThatReadBackExactly) {
    struct Case {
        double value;
        const char* text;
    };
    const std::vector<Case> cases = {
        {0.1 + 0.2, "0.30000000000000004"}, {0.1, "0.1"},     {1.0 / 3, "0.3333333333333333"},
        {100, "100"},                       {-2.5, "-2.5"},   {5e-324, "4.94065645841247e-324"},
        {1e21, "1e+21"},                    {123456789.123, "123456789.123"},
    };
    for (const Case& c : cases) {
        const Hapset hapset = makeHapset("n", 10, {}, {makeAction(0, 0, {c.value}, {1})});
        const std::string text = HapsetToJson(hapset);
        // The action holds only this one value, so the value sits alone between brackets in the
        // written data array.
        EXPECT_NE(std::string::npos, text.find(std::string("[") + c.text + "]")) << text;
        Hapset back = read(text.c_str());
        // Exact equality, not a tolerance, is the point of this test.
        EXPECT_EQ(c.value, back.dataValues.at(0)) << c.text;
    }
}

// Members come out in the order timeFactor, id, name, actions, segmentList, each as key, colon,
// tab, value. Number arrays stay on one line joined by ", ", and action members are indented three
// tabs.
TEST(HapsetJson, WritesTheFormattedDocumentWithMembersInOrder) {
    Hapset hapset =
        makeHapset("tiny", 10, {{1, 8}, {9, 16}}, {makeAction(0, 2, {100, 0.5}, {1, 9})});
    // setId replaces the id makeHapset gave, so the expected text can be exact.
    hapset.setId("0123456789abcdef0123456789abcdef0123");
    EXPECT_EQ(
        "{\n\t\"timeFactor\":\t10,\n\t\"id\":\t\"0123456789abcdef0123456789abcdef0123\",\n"
        "\t\"name\":\t\"tiny\",\n\t\"actions\":\t[{\n\t\t\t\"startTime\":\t2,\n"
        "\t\t\t\"data\":\t[100, 0.5],\n\t\t\t\"tactorLocations\":\t[1, 9],\n"
        "\t\t\t\"actionType\":\t0\n\t\t}],\n\t\"segmentList\":\t[[1, 8], [9, 16]]\n}",
        HapsetToJson(hapset));
}

// Doubles are compared with ==, so 0.0 equals -0.0 while NaN equals nothing, not even another NaN.
TEST(HapsetModel, EqualityComparesEveryFieldExactly) {
    const Hapset base = makeHapset("same", 10, {{1, 8}}, {makeAction(0, 1, {0.0}, {1, 2})});
    Hapset other = base;
    EXPECT_TRUE(HapsetsEqual(base, other));
    other.data(other.actions[0])[0] = -0.0;
    EXPECT_TRUE(HapsetsEqual(base, other)) << "0.0 equals -0.0";

    // Each entry changes exactly one thing in a copy; "name case" shows that name comparison is
    // case-sensitive.
    const std::vector<std::pair<const char*, void (*)(Hapset&)>> changes = {
        {"name case", [](Hapset& h) { h.setName("Same"); }},
        {"id", [](Hapset& h) { h.id[0] = h.id[0] == 'a' ? 'b' : 'a'; }},
        {"time factor", [](Hapset& h) { h.timeFactor = 11; }},
        {"segment", [](Hapset& h) { h.segments[0].last = 9; }},
        {"extra segment",
         [](Hapset& h) {
             h.segments.push_back({9, 16});
         }},
        {"start time", [](Hapset& h) { h.actions[0].startTime = 2; }},
        {"type", [](Hapset& h) { h.actions[0].actionType = 1; }},
        {"data value", [](Hapset& h) { h.data(h.actions[0])[0] = 1e-300; }},
        {"extra data",
         [](Hapset& h) {
             // Adding a value takes both steps, the value in dataValues and a larger dataCount, so
             // that data() covers it.
             h.dataValues.push_back(0);
             ++h.actions[0].dataCount;
         }},
        {"location", [](Hapset& h) { h.locations(h.actions[0])[1] = 3; }},
        {"extra action", [](Hapset& h) { h.actions.push_back(TimedAction{}); }},
    };
    for (const auto& [label, change] : changes) {
        Hapset changed = base;
        change(changed);
        EXPECT_FALSE(HapsetsEqual(base, changed)) << label;
    }
    Hapset nanA = base, nanB = base;
    nanA.dataValues[0] = nanB.dataValues[0] = std::nan("");
    EXPECT_FALSE(HapsetsEqual(nanA, nanB)) << "NaN equals nothing";
}

// A Hapset made from a name alone has timeFactor 0 and the all-zero id. GenerateHapsetId writes 36
// characters plus a terminator, hence the 37-byte buffers.
TEST(HapsetModel, NewHapsetsAndIdentifiers) {
    Hapset fresh("x");
    EXPECT_EQ(0, fresh.timeFactor);
    EXPECT_STREQ("00000000-0000-0000-0000-000000000000", fresh.id);
    char a[37], b[37];
    GenerateHapsetId(a);
    GenerateHapsetId(b);
    ASSERT_EQ(36u, strlen(a));
    for (size_t i = 0; i < 36; ++i) {
        // Dashes must sit at 8, 13, 18 and 23, and every other character must be a digit or a
        // lowercase a to f.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        EXPECT_TRUE(dash ? a[i] == '-' : (isdigit(a[i]) || (a[i] >= 'a' && a[i] <= 'f'))) << a;
    }
    // Two successive ids must differ.
    EXPECT_STRNE(a, b);
}

TEST(HapsetModel, ArraysBuildAHapsetWithAFreshIdentifier) {
    // The header is {timeFactor, action count, segment count}; with both counts zero the other
    // arrays are never read and may be null. The result still gets a newly generated id.
    const int32_t emptyHeader[3] = {10, 0, 0};
    Hapset empty =
        HapsetFromArrays("e", HapsetArrays{emptyHeader, nullptr, nullptr, nullptr, nullptr});
    EXPECT_EQ(10, empty.timeFactor);
    EXPECT_TRUE(empty.actions.empty() && empty.segments.empty());
    EXPECT_STRNE("00000000-0000-0000-0000-000000000000", empty.id);

    const int32_t header[3] = {5, 3, 2};
    // Pairs of first and last: {1, 4} and {5, 8}.
    const int32_t segments[4] = {1, 4, 5, 8};
    // Four numbers per action: start time, data count, location count, type. Action 0 {0, 1, 2, 0}
    // takes data 100 and locations 1, 5. Action 1 {4, 0, -1, 1} takes nothing. Action 2 {9, 5, 1,
    // 3} takes the next five values and location 7. That uses 6 data values and 3 locations in
    // all.
    const int32_t actionHeaders[12] = {0, 1, 2, 0, 4, 0, -1, 1, 9, 5, 1, 3};
    const double data[6] = {100, 32, 1, 2, 300, 0};
    const int32_t locations[3] = {1, 5, 7};
    Hapset built =
        HapsetFromArrays("b", HapsetArrays{header, segments, actionHeaders, data, locations});
    ASSERT_EQ(2u, built.segments.size());
    EXPECT_EQ(5, built.segments[1].first);
    ASSERT_EQ(3u, built.actions.size());
    EXPECT_EQ((std::vector<int32_t>{1, 5}), built.locations(built.actions[0]).toVector());
    EXPECT_TRUE(built.data(built.actions[1]).empty() && built.locations(built.actions[1]).empty())
        << "counts of zero or less add nothing";
    EXPECT_EQ((std::vector<double>{32, 1, 2, 300, 0}), built.data(built.actions[2]).toVector());
    EXPECT_EQ(std::vector<int32_t>{7}, built.locations(built.actions[2]).toVector());
    EXPECT_EQ(9, built.actions[2].startTime);
    EXPECT_EQ(3, built.actions[2].actionType);

    // Flattening and rebuilding generates a new id, so setId copies the old one before the
    // comparison.
    FlatHapset flat = FlatHapset::of(built);
    Hapset again = HapsetFromArrays("b", flat.arrays());
    again.setId(built.id);
    EXPECT_TRUE(HapsetsEqual(built, again));
}

}  // namespace
