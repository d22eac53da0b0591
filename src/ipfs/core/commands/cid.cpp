#include "ipfs/core/commands/cid.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "ipfs/cmds/cli/run.h"
#include "ipfs/cmds/encoding.h"
#include "ipfs/cmds/response.h"
#include "ipfs/core/commands/cidenv.h"
#include "platform/multiformats/multicodec.h"
#include "platform/multiformats/multihash.h"

namespace ipfs::core::commands {

namespace mf = platform::multiformats;
using cmds::Environment;
using cmds::Request;
using cmds::ResponseEmitter;
using platform::Err;
using platform::Result;
using platform::cid::Cid;

namespace {

// The codec names of the listing table, as the format directives print them.
std::string CodecText(uint64_t code) {
  for (const auto& [c, name] : mf::CodecTable()) {
    if (c == code) return std::string(name);
  }
  return "codec?" + std::to_string(code);
}

std::string HashText(uint64_t code) {
  auto n = mf::MultihashName(code);
  if (n.empty()) return "hash?" + std::to_string(code);
  return std::string(n);
}

// The codec names the codec option accepts: the listing table, "v0" and "libp2p-key".
std::optional<uint64_t> CodecByName(const std::string& name) {
  if (name == "v0") return mf::kCodecDagProtobuf;
  if (name == "libp2p-key") return mf::kCodecLibp2pKey;
  for (const auto& [c, n] : mf::CodecTable()) {
    if (n == name) return c;
  }
  return std::nullopt;
}

std::optional<mf::Multibase> BaseByNameOrCode(const std::string& text) {
  auto b = mf::MultibaseFromName(text);
  if (!b) return std::nullopt;
  // Only the listed bases count as names of the table.
  const auto& listed = mf::Multibases();
  if (std::find(listed.begin(), listed.end(), *b) == listed.end()) return std::nullopt;
  return b;
}

Result<Cid> toCidV0(const Cid& c) {
  if (c.Codec() != mf::kCodecDagProtobuf) return Err("can't convert non-protobuf nodes to cidv0");
  auto mh = mf::DecodeMultihash(c.Hash());
  if (!mh) return std::unexpected(mh.error());
  if (mh->code != mf::kSha2_256 || mh->length != 32) {
    return Err("invalid hash for cidv0 " + std::to_string(mh->code) + "-" +
               std::to_string(mh->length));
  }
  return Cid::NewV0(c.Hash());
}

enum class Convert { None, V0, V1 };

Result<void> emitCids(Request& req, ResponseEmitter& re, const std::string& fmt,
                      std::optional<mf::Multibase> newBase, Convert conv,
                      std::optional<uint64_t> newCodec) {
  auto one = [&](const std::string& text) -> Result<void> {
    CidFormatRes res{text, "", ""};
    auto parsed = platform::cid::Decode(text);
    if (!parsed) {
      res.ErrorMsg = parsed.error().Text();
      return re.Emit(std::move(res));
    }
    Cid c = *parsed;
    if (newCodec && *newCodec != c.Codec()) {
      auto v1 = Cid::NewV1(*newCodec, c.Hash());
      if (!v1) {
        res.ErrorMsg = v1.error().Text();
        return re.Emit(std::move(res));
      }
      c = *v1;
    }
    if (conv == Convert::V0) {
      auto v0 = toCidV0(c);
      if (!v0) {
        res.ErrorMsg = v0.error().Text();
        return re.Emit(std::move(res));
      }
      c = *v0;
    } else if (conv == Convert::V1) {
      c = c.ToV1();
    }
    mf::Multibase base = mf::Multibase::kBase58BTC;
    if (newBase) {
      base = *newBase;
    } else if (c.Version() != 0 && !(text.size() == 46 && text.starts_with("Qm"))) {
      auto b = mf::MultibaseFromName(text.substr(0, 1));
      if (b) base = *b;
    }
    std::optional<FormatStringError> fmtErr;
    auto out = FormatCid(fmt, base, c, fmtErr);
    if (fmtErr) return Err(fmtErr->Text());
    if (!out) {
      res.ErrorMsg = out.error().Text();
    } else {
      res.Formatted = *out;
    }
    return re.Emit(std::move(res));
  };
  for (const auto& a : req.Arguments) {
    if (auto r = one(a); !r) return r;
  }
  if (auto body = req.BodyArgs()) {
    while (body->Scan()) {
      std::string t = body->Argument();
      const auto first = t.find_first_not_of(" \t\r\n\v\f");
      const auto last = t.find_last_not_of(" \t\r\n\v\f");
      t = first == std::string::npos ? "" : t.substr(first, last - first + 1);
      if (auto r = one(t); !r) return r;
    }
    if (auto e = body->Err()) return Err(*e);
  }
  return {};
}

Result<void> cidFmtRun(Request& req, ResponseEmitter& re, const Environment&) {
  const std::string fmt = StringOpt(req, "f").value_or("%s");
  const std::string ver = StringOpt(req, "v").value_or("");
  const std::string codec = StringOpt(req, "codec").value_or("");
  const std::string base = StringOpt(req, "b").value_or("");
  if (fmt.find('%') == std::string::npos) return Err("invalid format string: " + fmt);
  std::optional<uint64_t> newCodec;
  if (!codec.empty()) {
    newCodec = CodecByName(codec);
    if (!newCodec) return Err("unknown IPLD codec: " + codec);
  }
  Convert conv = Convert::None;
  if (!ver.empty()) {
    if (ver == "0") {
      if (newCodec && *newCodec != mf::kCodecDagProtobuf) {
        return Err("cannot convert to CIDv0 with any codec other than DagPB");
      }
      conv = Convert::V0;
    } else if (ver == "1") {
      conv = Convert::V1;
    } else {
      return Err("invalid cid version: " + ver);
    }
  }
  std::optional<mf::Multibase> newBase;
  if (!base.empty()) {
    newBase = BaseByNameOrCode(base);
    if (!newBase) return Err("Unsupported multibase encoding: " + base);
  }
  return emitCids(req, re, fmt, newBase, conv, newCodec);
}

// The console form of formatted CIDs: results on the output, failures on the error stream.
Result<void> cidFmtCli(cmds::Response& res, ResponseEmitter& re) {
  auto* console = dynamic_cast<cmds::cli::ConsoleEmitter*>(&re);
  if (!console) return cmds::Copy(re, res);
  bool failed = false;
  while (true) {
    auto v = res.Next();
    if (!v) {
      if (!cmds::IsEOF(v.error())) return std::unexpected(v.error());
      break;
    }
    const CidFormatRes* r = v->As<CidFormatRes>();
    if (!r) return Err("unexpected type " + v->TypeName());
    Result<void> w;
    if (!r->ErrorMsg.empty()) {
      failed = true;
      w = console->Stderr()->Write(r->CidStr + ": " + r->ErrorMsg + "\n");
    } else {
      w = console->Stdout()->Write(r->Formatted + "\n");
    }
    if (!w) return w;
  }
  if (failed) return Err("errors while displaying some entries");
  return {};
}

char BaseChar(int64_t code) { return code >= 32 && code <= 126 ? static_cast<char>(code) : ' '; }

Result<void> basesText(const Request& req, cmds::Writer& w, const std::vector<CodeAndName>& in) {
  std::vector<CodeAndName> rows = in;
  std::sort(rows.begin(), rows.end(), [](const CodeAndName& a, const CodeAndName& b) {
    const int la = std::tolower(static_cast<int>(a.Code));
    const int lb = std::tolower(static_cast<int>(b.Code));
    if (la != lb) return la < lb;
    return a.Code > b.Code;
  });
  const bool prefix = BoolOpt(req, "prefix").value_or(false);
  const bool numeric = BoolOpt(req, "numeric").value_or(false);
  std::string out;
  char buf[128];
  for (const auto& r : rows) {
    if (prefix && numeric) {
      std::snprintf(buf, sizeof buf, "%c %5lld  ", BaseChar(r.Code), static_cast<long long>(r.Code));
    } else if (prefix) {
      std::snprintf(buf, sizeof buf, "%c  ", BaseChar(r.Code));
    } else if (numeric) {
      std::snprintf(buf, sizeof buf, "%5lld  ", static_cast<long long>(r.Code));
    } else {
      buf[0] = '\0';
    }
    out += buf + r.Name + "\n";
  }
  return w.Write(out);
}

Result<void> codesText(const Request& req, cmds::Writer& w, const std::vector<CodeAndName>& in) {
  std::vector<CodeAndName> rows = in;
  std::sort(rows.begin(), rows.end(),
            [](const CodeAndName& a, const CodeAndName& b) { return a.Code < b.Code; });
  const bool numeric = BoolOpt(req, "numeric").value_or(false);
  std::string out;
  char buf[64];
  for (const auto& r : rows) {
    if (numeric) {
      std::snprintf(buf, sizeof buf, "%5lld  ", static_cast<long long>(r.Code));
      out += buf;
    }
    out += r.Name + "\n";
  }
  return w.Write(out);
}

std::shared_ptr<cmds::Command> Leaf(cmds::Function run, std::string tagline) {
  auto c = std::make_shared<cmds::Command>();
  c->Run = std::move(run);
  c->Helptext.Tagline = std::move(tagline);
  return c;
}

const char* const kFormatHelp =
    "Format and converts <cid>'s in various useful ways.\n\n"
    "The optional format string is a printf style format string:\n"
    "  %% literal %\n"
    "  %b multibase name\n"
    "  %B multibase code\n"
    "  %v version string\n"
    "  %V version number\n"
    "  %c codec name\n"
    "  %C codec code\n"
    "  %h multihash name\n"
    "  %H multihash code\n"
    "  %L hash digest length\n"
    "  %m multihash encoded in base %b (with multibase prefix)\n"
    "  %M multihash encoded in base %b without multibase prefix\n"
    "  %d hash digest encoded in base %b (with multibase prefix)\n"
    "  %D hash digest encoded in base %b without multibase prefix\n"
    "  %s cid string encoded in base %b (1)\n"
    "  %S cid string encoded in base %b without multibase prefix\n"
    "  %P cid prefix: %v-%c-%h-%L\n\n"
    "(1) For CID version 0 the multibase must be base58btc and no prefix is\n"
    "used. For Cid version 1 the multibase prefix is included.\n";

}  // namespace

bool IsSecureHash(uint64_t code) {
  switch (code) {
    case mf::kIdentity:
    case mf::kSha1:
    case mf::kSha2_256:
    case mf::kSha2_512:
    case mf::kSha3_512:
    case mf::kSha3_384:
    case mf::kSha3_256:
    case mf::kSha3_224:
    case mf::kShake256:
    case mf::kKeccak224:
    case mf::kKeccak256:
    case mf::kKeccak384:
    case mf::kKeccak512:
    case mf::kDblSha2_256:
      return true;
    default:
      break;
  }
  if (code >= mf::kBlake2bMin && code <= mf::kBlake2bMax) return code - mf::kBlake2bMin + 1 >= 20;
  if (code >= mf::kBlake2sMin && code <= mf::kBlake2sMax) return code - mf::kBlake2sMin + 1 >= 20;
  return false;
}

Result<std::string> FormatCid(const std::string& fmt, mf::Multibase base, const Cid& c,
                              std::optional<FormatStringError>& fmtErr) {
  const auto& listed = mf::Multibases();
  if (std::find(listed.begin(), listed.end(), base) == listed.end()) {
    return Err("Unsupported multibase encoding: " + std::to_string(static_cast<int>(base)));
  }
  auto mh = mf::DecodeMultihash(c.Hash());
  if (!mh) return std::unexpected(mh.error());
  const std::string mhBytes(c.Hash().begin(), c.Hash().end());
  std::string out;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      out += fmt[i];
      continue;
    }
    if (i + 1 >= fmt.size()) {
      fmtErr = FormatStringError{"premature end of format string", ""};
      return std::string();
    }
    const char d = fmt[++i];
    switch (d) {
      case '%':
        out += '%';
        break;
      case 'b':
        out += mf::MultibaseName(base);
        break;
      case 'B':
        out += static_cast<char>(base);
        break;
      case 'v':
        out += "cidv" + std::to_string(c.Version());
        break;
      case 'V':
        out += std::to_string(c.Version());
        break;
      case 'c':
        out += CodecText(c.Codec());
        break;
      case 'C':
        out += std::to_string(c.Codec());
        break;
      case 'h':
        out += HashText(mh->code);
        break;
      case 'H':
        out += std::to_string(mh->code);
        break;
      case 'L':
        out += std::to_string(mh->length);
        break;
      case 'm':
        out += mf::MultibaseEncode(base, c.Hash());
        break;
      case 'M':
        out += mf::EncodeIn(base, c.Hash());
        break;
      case 'd':
        out += mf::MultibaseEncode(base, mh->digest);
        break;
      case 'D':
        out += mf::EncodeIn(base, mh->digest);
        break;
      case 's': {
        auto s = c.StringOfBase(base);
        if (!s) return std::unexpected(s.error());
        out += *s;
        break;
      }
      case 'S':
        out += mf::EncodeIn(base, c.ToBytes());
        break;
      case 'P':
        out += "cidv" + std::to_string(c.Version()) + "-" + CodecText(c.Codec()) + "-" +
               HashText(mh->code) + "-" + std::to_string(mh->length);
        break;
      default:
        fmtErr = FormatStringError{"unrecognized specifier in format string",
                                   std::string("%") + d};
        return std::string();
    }
  }
  return out;
}

std::shared_ptr<cmds::Command> CidCmd() {
  using cmds::BoolOption;
  using cmds::StringOption;

  auto fmt = Leaf(cidFmtRun, "Format and convert a CID in various useful ways.");
  fmt->Helptext.LongDescription = kFormatHelp;
  fmt->Arguments = {cmds::EnableStdin(cmds::StringArg("cid", true, true, "Cids to format."))};
  fmt->Options = {StringOption({"f", "Printf style format string."}).WithDefault(std::string("%s")),
                  StringOption({"v", "CID version to convert to."}),
                  StringOption({"codec", "CID codec to convert to."}),
                  StringOption({"b", "Multibase to display CID in."})};
  fmt->Type = cmds::ValueType::Of<CidFormatRes>();
  fmt->PostRun[std::string(cmds::CLI)] = cidFmtCli;

  auto base32 = Leaf(
      [](Request& req, ResponseEmitter& re, const Environment&) {
        return emitCids(req, re, "%s", mf::Multibase::kBase32, Convert::V1, std::nullopt);
      },
      "Convert CIDs to Base32 CID version 1.");
  base32->Arguments = {cmds::EnableStdin(cmds::StringArg("cid", true, true, "Cids to convert."))};
  base32->Type = fmt->Type;
  base32->PostRun = fmt->PostRun;

  auto bases = Leaf(
      [](Request&, ResponseEmitter& re, const Environment&) {
        std::vector<CodeAndName> rows;
        for (mf::Multibase b : mf::Multibases()) {
          rows.push_back(CodeAndName{static_cast<unsigned char>(b), std::string(mf::MultibaseName(b))});
        }
        return cmds::EmitOnce(re, std::move(rows));
      },
      "List available multibase encodings.");
  bases->Options = {BoolOption({"prefix", "also include the single leter prefixes in addition to the code"}),
                    BoolOption({"numeric", "also include numeric codes"})};
  bases->Encoders["text"] = cmds::MakeTypedEncoder<std::vector<CodeAndName>>(basesText);

  auto codecs = Leaf(
      [](Request&, ResponseEmitter& re, const Environment&) {
        std::vector<CodeAndName> rows;
        for (const auto& [c, n] : mf::CodecTable()) {
          rows.push_back(CodeAndName{static_cast<int64_t>(c), std::string(n)});
        }
        return cmds::EmitOnce(re, std::move(rows));
      },
      "List available CID codecs.");
  codecs->Options = {BoolOption({"numeric", "also include numeric codes"})};
  codecs->Encoders["text"] = cmds::MakeTypedEncoder<std::vector<CodeAndName>>(codesText);

  auto hashes = Leaf(
      [](Request&, ResponseEmitter& re, const Environment&) {
        std::vector<CodeAndName> rows;
        uint64_t last = UINT64_MAX;
        // One row per code, under the code's own name ("sha3-512", not its other name "sha3").
        for (const auto& [n, c] : mf::MultihashTable()) {
          if (c == last || !IsSecureHash(c)) continue;
          last = c;
          rows.push_back(CodeAndName{static_cast<int64_t>(c), std::string(mf::MultihashName(c))});
        }
        return cmds::EmitOnce(re, std::move(rows));
      },
      "List available multihashes.");
  hashes->Options = codecs->Options;
  hashes->Encoders = codecs->Encoders;

  auto cid = std::make_shared<cmds::Command>();
  cid->Helptext.Tagline = "Convert and discover properties of CIDs";
  cid->Subcommands["format"] = fmt;
  cid->Subcommands["base32"] = base32;
  cid->Subcommands["bases"] = bases;
  cid->Subcommands["codecs"] = codecs;
  cid->Subcommands["hashes"] = hashes;
  return cid;
}

}  // namespace ipfs::core::commands
