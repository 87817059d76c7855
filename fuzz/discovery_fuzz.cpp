// Discovery datagrams from anyone: parsing and handling never crash, the
// peer list stays bounded, and every answer we send parses back as one.
#include "FuzzSupport.h"
#include "delivery/QVPtrLocator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static qv::TQVPtrLocator locator(true, 21021, 9105, false, [](const std::string&) {});
    static bool once = [] {
        locator.SetServedList("a@clinic.example.org\r\nb@lab.example.org\r\n");
        return true;
    }();
    (void)once;
    if (size < 3) return 0;
    // 10.0.x.y: an accepted private address, varied by the input.
    const qv::IpEndpoint sender = qv::IpEndpoint::IPv4({10, 0, data[0], data[1]}, 20000 + data[2]);
    const std::string bytes = AsString(data + 3, size - 3);
    qv::TQVPtrLocator::ParseMessage(bytes);
    locator.HandleDatagram(bytes, sender, [](const std::string& reply, const qv::IpEndpoint&) {
        QV_FUZZ_CHECK(qv::TQVPtrLocator::ParseMessage(reply).kind == 2);
        return true;
    });
    QV_FUZZ_CHECK(locator.Peers().size() <= qv::kMaxPeers);
    return 0;
}
