// Base64: any text decodes without harm; any bytes survive encode then decode.
#include "FuzzSupport.h"
#include "support/Base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input = AsString(data, size);
    std::string decoded;
    // The returned count must equal the bytes added.
    size_t n = qv::Base64DecodeToStream(input, decoded);
    QV_FUZZ_CHECK(n == decoded.size());
    // For example, 5 characters allow at most (5 + 3) / 4 × 3 = 6 bytes.
    QV_FUZZ_CHECK(decoded.size() <= (input.size() + 3) / 4 * 3);
    const std::string encoded = qv::Base64EncodeString(input);
    // With padding, 4 bytes give (4 + 2) / 3 × 4 = 8 characters.
    QV_FUZZ_CHECK(encoded.size() == (input.size() + 2) / 3 * 4);
    std::string back;
    qv::Base64DecodeToStream(encoded, back);
    QV_FUZZ_CHECK(back == input);
    return 0;
}
