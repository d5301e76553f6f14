#include "support/bedrock_fake.hpp"

#include <regex>

#include "zintra_clients/aws/client.hpp"
#include "zintra_clients/transport/url.hpp"

namespace zintra_test_support::bedrock_fake {

std::optional<std::string> sigv4_verify(const RecordedRequest& request, const std::string& secret) {
  auto authorization = request.header("authorization");
  if (!authorization) return "no Authorization header";
  static const std::regex shape(
      R"(AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/([^/]+)/aws4_request, ?SignedHeaders=([^,]+), ?Signature=([0-9a-f]{64}))");
  std::smatch m;
  if (!std::regex_match(*authorization, m, shape)) return "malformed Authorization header";
  auto amz_date = request.header("x-amz-date");
  if (!amz_date || amz_date->substr(0, 8) != m[2].str()) return "X-Amz-Date does not match the scope";
  std::string payload_hash = zintra_clients::aws::sha256_hex(request.body);
  if (auto declared = request.header("x-amz-content-sha256"); declared && *declared != payload_hash)
    return "X-Amz-Content-Sha256 does not match the body";
  std::vector<std::string> names;
  std::string list = m[5].str();
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    names.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  zintra_clients::transport::Headers headers;
  for (const auto& [n, v] : request.headers) headers.add(n, v);
  std::string url = "http://fake" + request.target;
  auto parts = zintra_clients::aws::sigv4_parts(request.method, url, headers, names, payload_hash, secret, *amz_date,
                                                m[3].str(), m[4].str());
  if (parts.signature != m[6].str()) return "signature mismatch";
  return std::nullopt;
}

Json converse_reply() {
  return {{"output", {{"message", {{"role", "assistant"}, {"content", Json::array({{{"text", kText}}})}}}}},
          {"stopReason", "end_turn"},
          {"usage", {{"inputTokens", 12}, {"outputTokens", 5}, {"totalTokens", 17}}},
          {"metrics", {{"latencyMs", 42}}}};
}

namespace {

Reply signature_refused(const std::string& why) {
  return Reply::json({{"message", "The request signature we calculated does not match the signature you provided. (" +
                                      why + ")"}},
                     403)
      .with_header("x-amzn-ErrorType", "InvalidSignatureException:http://internal.amazon.com/coral/com.amazon.coral.service/")
      .with_header("x-amzn-RequestId", "fake-request-id");
}

}  // namespace

void add_routes(FakeServer& server, std::string secret, const std::function<Handler(Handler)>& wrap) {
  auto signed_route = [secret, &wrap](std::function<Reply(const RecordedRequest&)> reply) {
    return wrap([secret, reply](const RecordedRequest& r) {
      if (auto why = sigv4_verify(r, secret)) return signature_refused(*why);
      return reply(r);
    });
  };
  server.on("POST", std::string("/model/") + kThrottledModel + "/converse", signed_route([](const RecordedRequest&) {
              return Reply::json({{"message", "Too many requests, please wait before trying again."}}, 429)
                  .with_header("x-amzn-ErrorType", "ThrottlingException:http://internal.amazon.com/coral/com.amazon.bedrock/")
                  .with_header("x-amzn-RequestId", "fake-request-id");
            }));
  for (std::string id : {std::string(kModel), std::string(kProfileArn)}) {
    std::string segment = zintra_clients::transport::quote(id, "");
    server.on("POST", "/model/" + segment + "/converse", signed_route([](const RecordedRequest&) {
                return Reply::json(converse_reply()).with_header("x-amzn-RequestId", "fake-request-id");
              }));
    server.on("POST", "/model/" + segment + "/invoke", signed_route([](const RecordedRequest& r) {
                return Reply::text("{\"outputText\":\"echo:" + std::to_string(r.body.size()) + "\"}", 200,
                                   "application/json");
              }));
  }
  server.on("GET", std::string("/inference-profiles/") + kProfileId, signed_route([](const RecordedRequest&) {
              return Reply::json({{"inferenceProfileId", kProfileId},
                                  {"inferenceProfileArn", kProfileArn},
                                  {"models", Json::array({{{"modelArn",
                                                             "arn:aws:bedrock:us-east-1::foundation-model/anthropic.claude-3-haiku-20240307-v1:0"}}})},
                                  {"status", "ACTIVE"},
                                  {"type", "APPLICATION"}});
            }));
}

}  // namespace zintra_test_support::bedrock_fake
