// The UPnP gateway client against a fake Internet gateway device served over HTTP on
// 127.0.0.1, reached by its description URL (no SSDP search).
#include <gtest/gtest.h>

#include "p2p/nat/nat.h"
#include "platform/concurrency/executor.h"
#include "platform/concurrency/mutex.h"
#include "platform/http/server.h"

namespace p2p::nat {
namespace {

namespace cc = platform::concurrency;
namespace http = platform::http;

constexpr char kDesc[] = R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>fake gateway</friendlyName>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>/ctl/IPConn</controlURL>
<eventSubURL>/evt/IPConn</eventSubURL>
<SCPDURL>/WANIPCn.xml</SCPDURL>
</service></serviceList>
</device></deviceList>
</device></deviceList>
</device>
</root>)";

std::string soapAnswer(const std::string& action, const std::string& inner) {
  return R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" )"
         R"(s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:)" +
         action + R"(Response xmlns:u="urn:schemas-upnp-org:service:WANIPConnection:1">)" + inner + "</u:" + action +
         "Response></s:Body></s:Envelope>";
}

struct FakeIGD {
  cc::Mutex mu;
  std::vector<std::string> actions;
  std::unique_ptr<http::Server> server;

  FakeIGD() {
    server = std::make_unique<http::Server>([this](http::Request& r, http::ResponseWriter& w) {
      if (r.method == "GET" && r.path == "/rootDesc.xml") {
        w.Header().Set("Content-Type", "text/xml");
        (void)w.Write(kDesc);
        return;
      }
      if (r.method != "POST" || r.path != "/ctl/IPConn") {
        w.WriteHeader(404);
        return;
      }
      std::string soap = r.header.Get("SOAPAction");
      auto body = r.ReadBody(1 << 16);
      const std::string action = soap.substr(soap.find('#') + 1, soap.find_last_of('"') - soap.find('#') - 1);
      std::string inner;
      if (action == "GetExternalIPAddress") inner = "<NewExternalIPAddress>203.0.113.50</NewExternalIPAddress>";
      {
        cc::ScopedLock l(mu);
        std::string rec = action;
        if (body) {
          for (const char* tag : {"NewProtocol", "NewExternalPort", "NewLeaseDuration", "NewPortMappingDescription"}) {
            const std::string open = std::string("<") + tag + ">";
            auto at = body->find(open);
            if (at == std::string::npos) continue;
            auto end = body->find("</", at);
            rec += " " + body->substr(at + open.size(), end - at - open.size());
          }
        }
        actions.push_back(rec);
      }
      w.Header().Set("Content-Type", "text/xml");
      (void)w.Write(soapAnswer(action, inner));
    });
  }
  std::vector<std::string> Actions() {
    cc::ScopedLock l(mu);
    return actions;
  }
};

TEST(NatUPnP, MapRenewAndDeleteThroughAFakeGateway) {
  FakeIGD igd;
  ASSERT_TRUE(igd.server->Listen("127.0.0.1", 0));
  DiscoverOptions o;
  o.natpmp = false;
  o.upnpRootDescURL = "http://127.0.0.1:" + std::to_string(igd.server->Port()) + "/rootDesc.xml";
  auto gw = DiscoverUPnP(o);
  ASSERT_TRUE(gw) << gw.error().Text();
  EXPECT_EQ(*(*gw)->DeviceAddress(), "127.0.0.1");
  auto n = NAT::New(*gw, platform::log::Logger(), std::chrono::milliseconds(50));
  auto m = *cc::BlockOn(n->NewMapping("udp", 4001));
  EXPECT_EQ(m->ExternalPort(), 4001);
  auto a = m->ExternalAddr();
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->String(), "203.0.113.50:4001");
  for (int i = 0; i < 2000; ++i) {
    auto acts = igd.Actions();
    if (std::count_if(acts.begin(), acts.end(), [](const std::string& s) { return s.starts_with("AddPortMapping"); }) >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(n->Close());
  auto acts = igd.Actions();
  ASSERT_GE(acts.size(), 3u);
  EXPECT_EQ(acts.front(), "AddPortMapping UDP 4001 60 libp2p");
  EXPECT_GE(std::count(acts.begin(), acts.end(), "AddPortMapping UDP 4001 60 libp2p"), 2);  // renewed
  EXPECT_EQ(acts.back(), "DeletePortMapping UDP 4001");
  igd.server->Shutdown();
}

TEST(NatUPnP, ADescriptionThatIsNoGatewayIsRefused) {
  http::Server s([](http::Request&, http::ResponseWriter& w) { (void)w.Write("<root></root>"); });
  ASSERT_TRUE(s.Listen("127.0.0.1", 0));
  DiscoverOptions o;
  o.upnpRootDescURL = "http://127.0.0.1:" + std::to_string(s.Port()) + "/rootDesc.xml";
  auto gw = DiscoverUPnP(o);
  ASSERT_FALSE(gw);
  EXPECT_EQ(gw.error().Text(), "no NAT found");
  s.Shutdown();
}

}  // namespace
}  // namespace p2p::nat
