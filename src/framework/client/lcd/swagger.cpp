// The documentation pages under "/swagger-ui/": a page of our own that shows the API description,
// and the description itself. Both are built into the program.
#include <map>
#include <string>

#include "framework/client/lcd/rest_server.h"

namespace framework::client::lcd {

namespace {

constexpr const char* kIndexHTML = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<title>REST API</title>
<style>
body { font-family: sans-serif; margin: 2em; }
pre { background: #f6f8fa; padding: 1em; overflow: auto; }
</style>
</head>
<body>
<h1>REST API</h1>
<p>The API description: <a href="swagger.yaml">swagger.yaml</a></p>
<pre id="spec">loading...</pre>
<script>
fetch("swagger.yaml").then(function (r) { return r.text(); }).then(function (t) {
  document.getElementById("spec").textContent = t;
});
</script>
</body>
</html>
)html";

constexpr const char* kSwaggerYAML = R"yaml(swagger: '2.0'
info:
  version: '3.0'
  title: REST interface for state queries, transaction generation and broadcasting
  description: The node, transaction and framework module routes of the chain's REST server.
tags:
  - name: Tendermint RPC
    description: Node status, blocks and validator sets
  - name: Transactions
    description: Search, look-up, encoding and broadcasting of transactions
  - name: Auth
    description: Accounts
  - name: Bank
    description: Balances and transfers
  - name: Supply
    description: Total supply
  - name: Staking
    description: Validators and delegations
  - name: Slashing
    description: Signing information and unjail
  - name: Distribution
    description: Rewards, commissions and the community pool
schemes:
  - http
host: localhost:1317
securityDefinitions:
  kms:
    type: basic
paths:
  /node_info:
    get:
      description: Information about the connected node
      summary: The properties of the connected node
      tags:
        - Tendermint RPC
      produces:
        - application/json
      responses:
        200:
          description: Node status
          schema:
            type: object
            properties:
              application_version:
                type: object
              node_info:
                type: object
        500:
          description: Failed to query node status
  /syncing:
    get:
      summary: Syncing state of node
      tags:
        - Tendermint RPC
      description: Whether the connected node is catching up with the chain
      produces:
        - application/json
      responses:
        200:
          description: Node syncing status
          schema:
            type: object
            properties:
              syncing:
                type: boolean
        500:
          description: Server internal error
  /blocks/latest:
    get:
      summary: Get the latest block
      tags:
        - Tendermint RPC
      produces:
        - application/json
      responses:
        200:
          description: The latest block
          schema:
            type: object
        500:
          description: Server internal error
  /blocks/{height}:
    get:
      summary: Get a block at a certain height
      tags:
        - Tendermint RPC
      produces:
        - application/json
      parameters:
        - in: path
          name: height
          description: Block height
          required: true
          type: number
          x-example: 1
      responses:
        200:
          description: The block at a specific height
          schema:
            type: object
        400:
          description: Invalid height
        404:
          description: Request block height doesn't
        500:
          description: Server internal error
  /validatorsets/latest:
    get:
      summary: Get the latest validator set
      tags:
        - Tendermint RPC
      produces:
        - application/json
      parameters:
        - in: query
          name: page
          type: integer
          required: false
        - in: query
          name: limit
          type: integer
          required: false
      responses:
        200:
          description: The validator set at the latest block height
          schema:
            type: object
            properties:
              height:
                type: string
              result:
                type: object
                properties:
                  block_height:
                    type: string
                  validators:
                    type: array
                    items:
                      $ref: '#/definitions/TendermintValidator'
        400:
          description: Invalid pagination parameters
        500:
          description: Server internal error
  /validatorsets/{height}:
    get:
      summary: Get a validator set a certain height
      tags:
        - Tendermint RPC
      produces:
        - application/json
      parameters:
        - in: path
          name: height
          description: Block height
          required: true
          type: number
          x-example: 1
        - in: query
          name: page
          type: integer
          required: false
        - in: query
          name: limit
          type: integer
          required: false
      responses:
        200:
          description: The validator set at a specific block height
          schema:
            type: object
        400:
          description: Invalid height or pagination parameters
        404:
          description: Block at height not available
        500:
          description: Server internal error
  /txs/{hash}:
    get:
      summary: A transaction by its hash
      tags:
        - Transactions
      produces:
        - application/json
      parameters:
        - in: path
          name: hash
          required: true
          type: string
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
  /txs:
    get:
      summary: Transactions matching event conditions, by page
      tags:
        - Transactions
      produces:
        - application/json
      parameters:
        - in: query
          name: page
          required: false
          type: integer
        - in: query
          name: limit
          required: false
          type: integer
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
    post:
      summary: Broadcast a signed transaction (mode sync, async or block)
      tags:
        - Transactions
      consumes:
        - application/json
      produces:
        - application/json
      parameters:
        - in: body
          name: body
          required: true
          schema:
            type: object
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
  /txs/encode:
    post:
      summary: Encode a JSON transaction to its Amino bytes in Base64
      tags:
        - Transactions
      consumes:
        - application/json
      produces:
        - application/json
      parameters:
        - in: body
          name: body
          required: true
          schema:
            type: object
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
  /txs/decode:
    post:
      summary: Decode Base64 Amino transaction bytes to JSON
      tags:
        - Transactions
      consumes:
        - application/json
      produces:
        - application/json
      parameters:
        - in: body
          name: body
          required: true
          schema:
            type: object
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
  /auth/accounts/{address}:
    get:
      summary: The account at an address
      tags:
        - Auth
      produces:
        - application/json
      parameters:
        - in: path
          name: address
          required: true
          type: string
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
  /bank/balances/{address}:
    get:
      summary: The balance of an account, in standard units
      tags:
        - Bank
      produces:
        - application/json
      parameters:
        - in: path
          name: address
          required: true
          type: string
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
  /bank/accounts/{address}/transfers:
    post:
      summary: Build an unsigned transfer to an account
      tags:
        - Bank
      consumes:
        - application/json
      produces:
        - application/json
      parameters:
        - in: path
          name: address
          required: true
          type: string
        - in: body
          name: body
          required: true
          schema:
            type: object
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
  /bank/accounts/{address}/transfers_sign:
    post:
      summary: Build and sign a transfer with a wallet of the node's store
      tags:
        - Bank
      consumes:
        - application/json
      produces:
        - application/json
      parameters:
        - in: path
          name: address
          required: true
          type: string
        - in: body
          name: body
          required: true
          schema:
            type: object
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
  /supply/total:
    get:
      summary: The total supply of every coin
      tags:
        - Supply
      produces:
        - application/json
      parameters:
        - in: query
          name: page
          required: false
          type: integer
        - in: query
          name: limit
          required: false
          type: integer
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
  /supply/total/{denom}:
    get:
      summary: The total supply of one coin
      tags:
        - Supply
      produces:
        - application/json
      parameters:
        - in: path
          name: denom
          required: true
          type: string
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
  /staking/delegators/{delegatorAddr}/delegations:
    get:
      summary: A delegator's delegations
      tags:
        - Staking
      produces:
        - application/json
      parameters:
        - in: path
          name: delegatorAddr
          required: true
          type: string
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
    post:
      summary: Build an unsigned delegation
      tags:
        - Staking
      consumes:
        - application/json
      produces:
        - application/json
      parameters:
        - in: path
          name: delegatorAddr
          required: true
          type: string
        - in: body
          name: body
          required: true
          schema:
            type: object
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
  /staking/delegators/{delegatorAddr}/delegationsForVote:
    get:
      summary: A delegator's delegations as vote weights
      tags:
        - Staking
      produces:
        - application/json
      parameters:
        - in: path
          name: delegatorAddr
          required: true
          type: string
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
  /staking/delegators/{delegatorAddr}/totalShares:
    get:
      summary: A delegator's shares over all validators
      tags:
        - Staking
      produces:
        - application/json
      parameters:
        - in: path
          name: delegatorAddr
          required: true
          type: string
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
  /staking/delegators/{delegatorAddr}/unbonding_delegations:
    get:
      summary: A delegator's unbonding delegations
      tags:
        - Staking
      produces:
        - application/json
      parameters:
        - in: path
          name: delegatorAddr
          required: true
          type: string
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
    post:
      summary: Build an unsigned undelegation
      tags:
        - Staking
      consumes:
        - application/json
      produces:
        - application/json
      parameters:
        - in: path
          name: delegatorAddr
          required: true
          type: string
        - in: body
          name: body
          required: true
          schema:
            type: object
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
  /staking/delegators/{delegatorAddr}/redelegations:
    post:
      summary: Build an unsigned redelegation
      tags:
        - Staking
      consumes:
        - application/json
      produces:
        - application/json
      parameters:
        - in: path
          name: delegatorAddr
          required: true
          type: string
        - in: body
          name: body
          required: true
          schema:
            type: object
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
  /staking/delegators/{delegatorAddr}/validators:
    get:
      summary: The validators a delegator is bonded to
      tags:
        - Staking
      produces:
        - application/json
      parameters:
        - in: path
          name: delegatorAddr
          required: true
          type: string
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
  /staking/delegators/{delegatorAddr}/validators/{validatorAddr}:
    get:
      summary: One validator a delegator is bonded to
      tags:
        - Staking
      produces:
        - application/json
      parameters:
        - in: path
          name: delegatorAddr
          required: true
          type: string
        - in: path
          name: validatorAddr
          required: true
          type: string
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
  /staking/delegators/{delegatorAddr}/delegations/{validatorAddr}:
    get:
      summary: One delegation
      tags:
        - Staking
      produces:
        - application/json
      parameters:
        - in: path
          name: delegatorAddr
          required: true
          type: string
        - in: path
          name: validatorAddr
          required: true
          type: string
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
  /staking/delegators/{delegatorAddr}/unbonding_delegations/{validatorAddr}:
    get:
      summary: The unbonding delegations of one pair
      tags:
        - Staking
      produces:
        - application/json
      parameters:
        - in: path
          name: delegatorAddr
          required: true
          type: string
        - in: path
          name: validatorAddr
          required: true
          type: string
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
  /staking/delegators/{delegatorAddr}/txs:
    get:
      summary: A delegator's staking transactions
      tags:
        - Staking
      produces:
        - application/json
      parameters:
        - in: path
          name: delegatorAddr
          required: true
          type: string
        - in: query
          name: type
          required: false
          type: string
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
  /staking/redelegations:
    get:
      summary: Redelegations, filtered by delegator and validators
      tags:
        - Staking
      produces:
        - application/json
      parameters:
        - in: query
          name: delegator
          required: false
          type: string
        - in: query
          name: validator_from
          required: false
          type: string
        - in: query
          name: validator_to
          required: false
          type: string
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
  /staking/validators/status/{status}:
    get:
      summary: Validators by status, by page
      tags:
        - Staking
      produces:
        - application/json
      parameters:
        - in: path
          name: status
          required: true
          type: string
        - in: query
          name: page
          required: false
          type: integer
        - in: query
          name: limit
          required: false
          type: integer
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
  /staking/validators/{validatorAddr}:
    get:
      summary: One validator by operator address
      tags:
        - Staking
      produces:
        - application/json
      parameters:
        - in: path
          name: validatorAddr
          required: true
          type: string
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
  /staking/validator/{validatorConsAddress}:
    get:
      summary: One validator by consensus address
      tags:
        - Staking
      produces:
        - application/json
      parameters:
        - in: path
          name: validatorConsAddress
          required: true
          type: string
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
  /staking/validators/{validatorAddr}/delegations:
    get:
      summary: A validator's delegations
      tags:
        - Staking
      produces:
        - application/json
      parameters:
        - in: path
          name: validatorAddr
          required: true
          type: string
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
  /staking/validators/{validatorAddr}/unbonding_delegations:
    get:
      summary: A validator's unbonding delegations
      tags:
        - Staking
      produces:
        - application/json
      parameters:
        - in: path
          name: validatorAddr
          required: true
          type: string
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
  /staking/historical_info/{height}:
    get:
      summary: The historical staking information at a height
      tags:
        - Staking
      produces:
        - application/json
      parameters:
        - in: path
          name: height
          required: true
          type: string
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
  /staking/pool:
    get:
      summary: The staking pool
      tags:
        - Staking
      produces:
        - application/json
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
  /staking/parameters:
    get:
      summary: The staking parameters
      tags:
        - Staking
      produces:
        - application/json
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
  /slashing/validators/{validatorPubKey}/signing_info:
    get:
      summary: A validator's signing information
      tags:
        - Slashing
      produces:
        - application/json
      parameters:
        - in: path
          name: validatorPubKey
          required: true
          type: string
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
  /slashing/signing_infos:
    get:
      summary: Signing information of every validator, by page
      tags:
        - Slashing
      produces:
        - application/json
      parameters:
        - in: query
          name: page
          required: false
          type: integer
        - in: query
          name: limit
          required: false
          type: integer
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
  /slashing/parameters:
    get:
      summary: The slashing parameters
      tags:
        - Slashing
      produces:
        - application/json
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
  /slashing/validators/{validatorAddr}/unjail:
    post:
      summary: Build an unsigned unjail
      tags:
        - Slashing
      consumes:
        - application/json
      produces:
        - application/json
      parameters:
        - in: path
          name: validatorAddr
          required: true
          type: string
        - in: body
          name: body
          required: true
          schema:
            type: object
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
  /distribution/delegators/{delegatorAddr}/rewards:
    get:
      summary: A delegator's rewards
      tags:
        - Distribution
      produces:
        - application/json
      parameters:
        - in: path
          name: delegatorAddr
          required: true
          type: string
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
    post:
      summary: Build an unsigned withdrawal of all rewards
      tags:
        - Distribution
      consumes:
        - application/json
      produces:
        - application/json
      parameters:
        - in: path
          name: delegatorAddr
          required: true
          type: string
        - in: body
          name: body
          required: true
          schema:
            type: object
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
  /distribution/delegators/{delegatorAddr}/rewards/{validatorAddr}:
    get:
      summary: A delegator's rewards from one validator
      tags:
        - Distribution
      produces:
        - application/json
      parameters:
        - in: path
          name: delegatorAddr
          required: true
          type: string
        - in: path
          name: validatorAddr
          required: true
          type: string
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
    post:
      summary: Build an unsigned withdrawal of one validator's rewards
      tags:
        - Distribution
      consumes:
        - application/json
      produces:
        - application/json
      parameters:
        - in: path
          name: delegatorAddr
          required: true
          type: string
        - in: path
          name: validatorAddr
          required: true
          type: string
        - in: body
          name: body
          required: true
          schema:
            type: object
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
  /distribution/delegators/{delegatorAddr}/withdraw_address:
    get:
      summary: A delegator's withdrawal address
      tags:
        - Distribution
      produces:
        - application/json
      parameters:
        - in: path
          name: delegatorAddr
          required: true
          type: string
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
    post:
      summary: Build an unsigned change of the withdrawal address
      tags:
        - Distribution
      consumes:
        - application/json
      produces:
        - application/json
      parameters:
        - in: path
          name: delegatorAddr
          required: true
          type: string
        - in: body
          name: body
          required: true
          schema:
            type: object
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
  /distribution/validators/{validatorAddr}:
    get:
      summary: A validator's distribution information
      tags:
        - Distribution
      produces:
        - application/json
      parameters:
        - in: path
          name: validatorAddr
          required: true
          type: string
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
  /distribution/validators/{validatorAddr}/rewards:
    get:
      summary: A validator's rewards
      tags:
        - Distribution
      produces:
        - application/json
      parameters:
        - in: path
          name: validatorAddr
          required: true
          type: string
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
  /distribution/validators/{validatorAddr}/outstanding_rewards:
    get:
      summary: A validator's outstanding rewards
      tags:
        - Distribution
      produces:
        - application/json
      parameters:
        - in: path
          name: validatorAddr
          required: true
          type: string
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
  /distribution/parameters:
    get:
      summary: The distribution parameters
      tags:
        - Distribution
      produces:
        - application/json
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
  /distribution/community_pool:
    get:
      summary: The community pool
      tags:
        - Distribution
      produces:
        - application/json
      responses:
        200:
          description: The answer
          schema:
            type: object
        400:
          description: Invalid request
        500:
          description: Server internal error
definitions:
  TendermintValidator:
    type: object
    properties:
      address:
        type: string
      pub_key:
        type: string
      voting_power:
        type: string
      proposer_priority:
        type: string
)yaml";

const std::map<std::string, std::pair<std::string, std::string>>& Files() {
  static const auto* files = new std::map<std::string, std::pair<std::string, std::string>>{
      {"index.html", {"text/html; charset=utf-8", kIndexHTML}},
      {"swagger.yaml", {"application/yaml", kSwaggerYAML}},
  };
  return *files;
}

}  // namespace

void registerSwaggerUI(RestServer& rs) {
  auto& route = rs.Mux.PathPrefix("/swagger-ui/");
  if (!route.GetError().empty()) return;
  route.Handler([](platform::http::Request& r, platform::http::ResponseWriter& w) {
    std::string name = r.path.substr(std::string("/swagger-ui/").size());
    if (name.empty()) name = "index.html";
    auto it = Files().find(name);
    if (it == Files().end()) {
      platform::http::WriteError(w, "404 page not found", 404);
      return;
    }
    w.Header().Set("Content-Type", it->second.first);
    w.WriteHeader(200);
    if (r.method != "HEAD") (void)w.Write(it->second.second);
  });
}

}  // namespace framework::client::lcd
