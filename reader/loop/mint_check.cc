#include "reader/loop/mint_check.h"

#include <utility>

#include "reader/tg/td_client.h"
#include "runtime/json_text.h"

namespace korvanta::loop {

std::string mint_request(std::string_view address) {
  // Written out, not built as a tree: the check runs for every unlisted
  // call, and the tree cost more than the rest of the request's own work.
  std::string body =
      R"({"id":1,"jsonrpc":"2.0","method":"getAccountInfo","params":[)";
  json_text::append_string(address, body);
  body += R"(,{"commitment":"processed","encoding":"jsonParsed"}]})";
  return body;
}

MintAnswer read_mint_answer(unsigned status, std::string_view body) {
  if (status < 200 || status > 299) {
    return fail("rpc answered http " + std::to_string(status));
  }
  if (body.size() > kMintAnswerCap) {
    return fail("rpc answer is larger than " +
                std::to_string(kMintAnswerCap >> 20) + " MiB");
  }
  const nlohmann::json answer = tg::parse(body);
  if (answer.is_discarded()) return fail("rpc answer is not JSON");
  if (!answer.is_object()) return false;
  const auto result = answer.find("result");
  if (result == answer.end() || !result->is_object()) return false;
  const auto value = result->find("value");
  if (value == result->end() || !value->is_object()) return false;
  const auto owner = value->find("owner");
  if (owner == value->end() || !owner->is_string()) return false;
  const auto& o = owner->get_ref<const std::string&>();
  if (o != kTokenProgram && o != kToken2022Program) return false;
  const auto data = value->find("data");
  if (data == value->end() || !data->is_object()) return false;
  const auto parsed = data->find("parsed");
  if (parsed == data->end() || !parsed->is_object()) return false;
  const auto type = parsed->find("type");
  return type != parsed->end() && type->is_string() && *type == "mint";
}

runtime::Task<MintAnswer> check_mint(net::Client client, std::string rpc_url,
                                     std::string address) {
  net::Request request;
  request.method = "POST";
  request.url = std::move(rpc_url);
  request.json_body(mint_request(address));
  // One byte past the cap tells an answer of exactly the cap from a longer
  // one; reading stops there and the connection is dropped.
  request.body_cap = kMintAnswerCap + 1;
  Result<net::Response> response = co_await client.send(std::move(request));
  if (!response) co_return fail(net::chain_text(response.error()));
  co_return read_mint_answer(response->status, response->body);
}

runtime::Task<void> mint_check_task(net::Client client, std::string rpc_url,
                                    Checked checked,
                                    runtime::Sender<Checked> out) {
  checked.result = co_await check_mint(std::move(client), std::move(rpc_url),
                                       checked.hit.address);
  out.try_send(std::move(checked));
}

}  // namespace korvanta::loop
