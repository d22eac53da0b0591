#include "engine/rpc/jsonrpc/types/types.h"

#include <gtest/gtest.h>

#include "engine/rpc/jsonrpc/types/param.h"
#include "platform/amino/amino.h"

namespace engine::rpc::jsonrpc::types {
namespace {

TEST(JSONRPCTypes, RequestIDs) {
  struct Case {
    const char* json;
    bool ok;
    std::optional<JSONRPCID> id;
    const char* error;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":0,"method":"m"})", true, JSONRPCID::Int(0), ""},
      {R"({"jsonrpc":"2.0","id":"","method":"m"})", true, JSONRPCID::String(""), ""},
      {R"({"jsonrpc":"2.0","id":"abc","method":"m"})", true, JSONRPCID::String("abc"), ""},
      {R"({"jsonrpc":"2.0","id":7.9,"method":"m"})", true, JSONRPCID::Int(7), ""},
      {R"({"jsonrpc":"2.0","id":-2.7,"method":"m"})", true, JSONRPCID::Int(-2), ""},
      {R"({"jsonrpc":"2.0","id":1e3,"method":"m"})", true, JSONRPCID::Int(1000), ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"m"})", true, std::nullopt, ""},
      {R"({"jsonrpc":"2.0","method":"m"})", true, std::nullopt, ""},
      {R"({"jsonrpc":"2.0","id":true,"method":"m"})", false, std::nullopt,
       "json-rpc ID (true) is of unknown type (bool)"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"m"})", false, std::nullopt,
       "json-rpc ID ({\"a\":1}) is of unknown type (map[string]interface {})"},
      {R"({"jsonrpc":"2.0","id":[1],"method":"m"})", false, std::nullopt,
       "json-rpc ID ([1]) is of unknown type ([]interface {})"},
      {R"({"jsonrpc":"2.0","id":1e30,"method":"m"})", false, std::nullopt,
       "json-rpc ID (1e30) is out of the range of a 64-bit integer"},
      {R"({"jsonrpc":"2.0","id":1e999,"method":"m"})", false, std::nullopt,
       "json: cannot unmarshal number 1e999 into Go value of type float64"},
      {R"([1,2])", false, std::nullopt,
       "json: cannot unmarshal array into Go value of type types.RPCRequest"},
      {R"({"jsonrpc":"2.0","method":5})", false, std::nullopt,
       "json: cannot unmarshal number into Go struct field RPCRequest.method of type string"},
      {R"({"jsonrpc":"2.0",)", false, std::nullopt, "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto r = UnmarshalRPCRequest(c.json);
    ASSERT_EQ(r.has_value(), c.ok) << c.json << (r ? "" : " " + r.error().Text());
    if (c.ok) {
      EXPECT_EQ(r->ID, c.id) << c.json;
    } else {
      EXPECT_EQ(r.error().Text(), c.error) << c.json;
    }
  }
}

TEST(JSONRPCTypes, RequestFieldsAndNull) {
  auto r = UnmarshalRPCRequest(R"({"JSONRPC":"2.0","id":1,"Method":"status","params":{"a":"1"}})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->JSONRPC, "2.0");
  EXPECT_EQ(r->Method, "status");  // keys match case-insensitively, as the JSON decoder does
  EXPECT_EQ(r->Params, R"({"a":"1"})");
  auto n = UnmarshalRPCRequest("null");
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->ID);
  EXPECT_TRUE(n->Method.empty());
}

TEST(JSONRPCTypes, ResponseEncodingKeyOrderAndIndent) {
  RPCResponse ok = NewRPCSuccessResponse(JSONRPCID::Int(3), R"({"b":"1","a":2})");
  EXPECT_EQ(MarshalRPCResponse(ok), R"({"jsonrpc":"2.0","id":3,"result":{"b":"1","a":2}})");
  EXPECT_EQ(MarshalRPCResponse(ok, true),
            "{\n  \"jsonrpc\": \"2.0\",\n  \"id\": 3,\n  \"result\": {\n    \"b\": \"1\",\n"
            "    \"a\": 2\n  }\n}");
  // A null result has neither result nor error; an error without data leaves "data" out.
  EXPECT_EQ(MarshalRPCResponse(NewRPCSuccessResponse(JSONRPCID::String(""), "null")),
            R"({"jsonrpc":"2.0","id":""})");
  EXPECT_EQ(MarshalRPCResponse(RPCMethodNotFoundError(JSONRPCID::Int(0))),
            R"({"jsonrpc":"2.0","id":0,"error":{"code":-32601,"message":"Method not found"}})");
  // A parse error carries no id even when the request had one.
  EXPECT_EQ(MarshalRPCResponse(RPCParseError(platform::Error("bad"))),
            R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error. Invalid JSON","data":"bad"}})");
}

TEST(JSONRPCTypes, ErrorConstructorsAndTexts) {
  const platform::Error cause = platform::Error::Wrap(platform::Error("x"), "doing y");
  struct Case {
    RPCResponse r;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {RPCInvalidRequestError(JSONRPCID::Int(1), cause), -32600, "Invalid Request"},
      {RPCInvalidParamsError(JSONRPCID::Int(1), cause), -32602, "Invalid params"},
      {RPCInternalError(JSONRPCID::Int(1), cause), -32603, "Internal error"},
      {RPCServerError(JSONRPCID::Int(1), cause), -32000, "Server error"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.r.Error);
    EXPECT_EQ(c.r.Error->Code, c.code);
    EXPECT_EQ(c.r.Error->Message, c.message);
    EXPECT_EQ(c.r.Error->Data, "doing y: x");
    EXPECT_EQ(c.r.ID, JSONRPCID::Int(1));
  }
  EXPECT_EQ(RPCMethodNotFoundError(std::nullopt).Error->Error(), "RPC error -32601 - Method not found");
  EXPECT_EQ(RPCInternalError(std::nullopt, cause).Error->Error(),
            "RPC error -32603 - Internal error: doing y: x");
  RPCRequest req{"2.0", JSONRPCID::String("a"), "m", "[1]"};
  EXPECT_EQ(req.String(), "RPCRequest{a m/5B315D}");
  EXPECT_EQ(NewRPCSuccessResponse(JSONRPCID::Int(2), "{}").String(), "RPCResponse{2 [123 125]}");
}

TEST(JSONRPCTypes, ResponseDecodingRoundTrip) {
  RPCResponse in = RPCInternalError(JSONRPCID::Int(-1), platform::Error("e"));
  auto out = UnmarshalRPCResponse(MarshalRPCResponse(in, true));
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->ID, in.ID);
  EXPECT_EQ(out->Error, in.Error);
  auto bad = UnmarshalRPCResponse(R"({"id":1,"error":{"code":"x"}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "json: cannot unmarshal string into Go struct field RPCError.code of type int");
}

TEST(JSONRPCTypes, MapAndArrayToRequest) {
  platform::amino::Codec cdc;
  auto r = MapToRequest(cdc, JSONRPCID::Int(0), "block",
                        ParamMap{{"prove", Param(true)}, {"height", Param(int64_t{5})},
                                 {"data", Param(platform::Bytes{1, 2})}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Params, R"({"data":"AQI=","height":"5","prove":true})");
  EXPECT_EQ(MarshalRPCRequest(*r),
            R"({"jsonrpc":"2.0","id":0,"method":"block","params":{"data":"AQI=","height":"5","prove":true}})");
  auto a = ArrayToRequest(cdc, JSONRPCID::Int(1), "x", {});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Params, "[]");
  auto a2 = ArrayToRequest(cdc, std::nullopt, "x", {Param(std::string("q")), Param(int32_t{4})});
  ASSERT_TRUE(a2);
  EXPECT_EQ(MarshalRPCRequest(*a2), R"({"jsonrpc":"2.0","method":"x","params":["q",4]})");
}

}  // namespace
}  // namespace engine::rpc::jsonrpc::types
