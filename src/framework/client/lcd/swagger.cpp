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
  description: The node routes of the chain's REST server.
tags:
  - name: Tendermint RPC
    description: Node status, blocks and validator sets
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
  static const std::map<std::string, std::pair<std::string, std::string>> files = {
      {"index.html", {"text/html; charset=utf-8", kIndexHTML}},
      {"swagger.yaml", {"application/yaml", kSwaggerYAML}},
  };
  return files;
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
