// Free-text dates: never a crash, and a value is either 0 or a real date.
#include "FuzzSupport.h"
#include "compose/FreeDate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 4096) return 0;
    const char* orders[] = {"DMY", "MDY", "YMD"};
    qv::SetShortDateOrderOverride(orders[data[0] % 3]);
    qv::TDateTime v = qv::ParseFreeDate(AsString(data + 1, size - 1));
    if (v != 0) {
        qv::DateParts p = qv::DecodeDateTime(v);
        QV_FUZZ_CHECK(p.year >= 1 && p.year <= 9999);
        QV_FUZZ_CHECK(p.month >= 1 && p.month <= 12 && p.day >= 1 && p.day <= 31);
    }
    return 0;
}
