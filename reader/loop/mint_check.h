#ifndef KORVANTA_READER_LOOP_MINT_CHECK_H_
#define KORVANTA_READER_LOOP_MINT_CHECK_H_

// The on-chain mint check: a Solana JSON-RPC getAccountInfo call that tells
// whether an address is the mint of a token of either token program.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "reader/loop/records.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "service/net.h"

namespace korvanta::loop {

inline constexpr std::string_view kTokenProgram =
    "TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA";
inline constexpr std::string_view kToken2022Program =
    "TokenzQdBNbLqP5VEhdkAS6EPFLC1PHnBqCXEpPxuEb";

/// The most of an RPC answer that a check reads. An account answer for a
/// mint is a few KB; an endpoint that sends more (hostile, compromised, or
/// tampered with on the way over plain http) is cut off here instead of
/// growing the process until the request's time-out.
inline constexpr std::size_t kMintAnswerCap = std::size_t{1} << 20;

/// The JSON-RPC request body for `address` (parsed accounts, processed
/// commitment).
std::string mint_request(std::string_view address);

/// Reads an RPC answer: true when result.value is an account of a token
/// program whose parsed type is "mint"; false for every other well-formed
/// answer. A status outside 200..299, a body longer than kMintAnswerCap
/// ("rpc answer is larger than 1 MiB") and a body that is not JSON are
/// errors.
MintAnswer read_mint_answer(unsigned status, std::string_view body);

/// POSTs the check to `rpc_url` and reads the answer, at most one byte past
/// kMintAnswerCap of it; transport failures are the error outcome with the
/// client's text.
runtime::Task<MintAnswer> check_mint(net::Client client, std::string rpc_url,
                                     std::string address);

/// The mint-check task: checks `checked.hit`'s address and sends `checked`
/// with the outcome filled in (dropped when the loop is gone).
runtime::Task<void> mint_check_task(net::Client client, std::string rpc_url,
                                    Checked checked,
                                    runtime::Sender<Checked> out);

}  // namespace korvanta::loop

#endif  // KORVANTA_READER_LOOP_MINT_CHECK_H_
