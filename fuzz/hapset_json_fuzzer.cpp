// Hapset documents as a database file may hold them, and Hapsets as a client may build them.
//
// Input: the first byte picks the form of the rest.
//   even  the rest is a JSON text: when it reads as a Hapset, the document written from that
//         Hapset must read back as an equal Hapset, and writing that again gives the same text;
//   odd   the rest is the flat-array form (time factor, segments, actions with any 64-bit
//         values): the Hapset built from it must survive document and back unchanged.
// A value that is not finite cannot be written to JSON; such a Hapset must not come back as a
// different one from its document (it either fails to read back or is refused before).
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "Hapset.h"
#include "HapsetJson.h"

namespace {

bool AllFinite(const Hapset& hapset) {
    return HasOnlyFiniteData(hapset);
}

// The document written from hapset reads back as an equal Hapset, and writing the copy gives
// the same text again.
void CheckRoundTrip(const Hapset& hapset) {
    std::string document = HapsetToJson(hapset);
    Hapset back("default");
    if (!AllFinite(hapset)) {
        // Either no document, or one that is refused on reading: never a silent change.
        FUZZ_CHECK(document.empty() || !HapsetFromJsonText(back, document.c_str()),
                   "a Hapset with a non-finite value read back from its document");
        return;
    }
    FUZZ_CHECK(!document.empty(), "no document was written");
    FUZZ_CHECK(HapsetFromJsonText(back, document.c_str()), "a written document does not read back");
    if (!HapsetsEqual(hapset, back)) {
        std::fprintf(stderr, "written:\n%s\nread back and written again:\n%s\n",
                     document.c_str(), HapsetToJson(back).c_str());
        FUZZ_CHECK(false, "a Hapset changed on its way through its document");
    }
    FUZZ_CHECK(HapsetToJson(back) == document, "writing a read-back Hapset gives another text");
}

Hapset FromArrays(FuzzedDataProvider& input) {
    const int32_t segmentCount = input.ConsumeIntegralInRange<int32_t>(0, 8);
    const int32_t actionCount = input.ConsumeIntegralInRange<int32_t>(0, 16);
    std::vector<int32_t> header = {input.ConsumeIntegral<int32_t>(), actionCount, segmentCount};
    std::vector<int32_t> segments;
    for (int32_t i = 0; i < 2 * segmentCount; ++i)
        segments.push_back(input.ConsumeIntegral<int32_t>());
    std::vector<int32_t> actionHeaders;
    std::vector<double> data;
    std::vector<int32_t> locations;
    for (int32_t i = 0; i < actionCount; ++i) {
        const int32_t values = input.ConsumeIntegralInRange<int32_t>(0, 6);
        const int32_t places = input.ConsumeIntegralInRange<int32_t>(0, 6);
        actionHeaders.insert(actionHeaders.end(), {input.ConsumeIntegral<int32_t>(), values,
                                                   places, input.ConsumeIntegral<int32_t>()});
        for (int32_t v = 0; v < values; ++v) {
            // Any bit pattern: the client's arrays can hold every double there is.
            uint64_t bits = input.ConsumeIntegral<uint64_t>();
            double value;
            std::memcpy(&value, &bits, sizeof value);
            data.push_back(value);
        }
        for (int32_t p = 0; p < places; ++p)
            locations.push_back(input.ConsumeIntegral<int32_t>());
    }
    std::string name = input.ConsumeRandomLengthString(80);
    HapsetArrays arrays{header.data(), segments.data(), actionHeaders.data(), data.data(),
                        locations.data()};
    return HapsetFromArrays(name.c_str(), arrays);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SilenceStandardOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    if (data[0] % 2 == 0) {
        std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
        Hapset hapset("default");
        if (HapsetFromJsonText(hapset, text.c_str())) {
            // A document such as 1e999 must be refused, not loaded as a value no save can keep.
            FUZZ_CHECK(AllFinite(hapset), "a document loaded a value that is not finite");
            CheckRoundTrip(hapset);
        }
        return 0;
    }
    FuzzedDataProvider input(data + 1, size - 1);
    CheckRoundTrip(FromArrays(input));
    return 0;
}
