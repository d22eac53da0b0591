// The copyright module's errors, codespace "copyright". Only the codes that carry a text are
// registered; the numbers in between have never been given one and stay free.
#pragma once

#include "platform/error.h"

namespace chain::node::types {

inline constexpr const char* DefaultCodespace = "copyright";

extern const platform::Error ErrDataHashDoesNotExist;      // 2
extern const platform::Error ErrDataHashHasExist;          // 3
extern const platform::Error ErrDataHashPrice;             // 4
extern const platform::Error ErrDataHashDownload;          // 5
extern const platform::Error ErrQuery;                     // 6
extern const platform::Error ErrDataHashCreator;           // 7
extern const platform::Error ErrCopyrightDelete;           // 10
extern const platform::Error ErrCopyrightHasDelete;        // 11
extern const platform::Error ErrFilesEmpty;                // 12
extern const platform::Error ErrFilesSizeEmpty;            // 13
extern const platform::Error ErrComplainAccount;           // 14
extern const platform::Error ErrComplainDoesNotExist;      // 15
extern const platform::Error ErrComplainStatusInvalid;     // 16
extern const platform::Error ErrComplainVoteStatusInvalid; // 17
extern const platform::Error ErrMessageEmpty;              // 19
extern const platform::Error ErrSignEmpty;                 // 20
extern const platform::Error VerificationError;            // 21
extern const platform::Error PubkeyNotExist;               // 22
extern const platform::Error ErrConsAddrEmpty;             // 23
extern const platform::Error MortgMinerHasFinish;          // 24
extern const platform::Error ErrOfferAccountShare;         // 25
extern const platform::Error ErrComplainHasExist;          // 26

// Enters the errors above in the registry; later calls do nothing. Start-up thread.
void RegisterErrors();

}  // namespace chain::node::types
