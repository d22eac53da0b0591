#include "chain/node/types/errors.h"

#include <mutex>

#include "framework/x/module_codec.h"

namespace chain::node::types {

const platform::Error ErrDataHashDoesNotExist(DefaultCodespace, 2, "datahash does not exist");
const platform::Error ErrDataHashHasExist(DefaultCodespace, 3, "datahash has exist");
const platform::Error ErrDataHashPrice(DefaultCodespace, 4, "down copyright price error");
const platform::Error ErrDataHashDownload(DefaultCodespace, 5, "datahash has download");
const platform::Error ErrQuery(DefaultCodespace, 6, "query data error");
const platform::Error ErrDataHashCreator(DefaultCodespace, 7, "datahash creator error");
const platform::Error ErrCopyrightDelete(DefaultCodespace, 10, "current accout has no right to delete");
const platform::Error ErrCopyrightHasDelete(DefaultCodespace, 11, "copyright has deleted");
const platform::Error ErrFilesEmpty(DefaultCodespace, 12, "copyright files is empty");
const platform::Error ErrFilesSizeEmpty(DefaultCodespace, 13, "copyright files size is empty");
const platform::Error ErrComplainAccount(DefaultCodespace, 14, "copyright complain account is invalid");
const platform::Error ErrComplainDoesNotExist(DefaultCodespace, 15, "complainId does not exist");
const platform::Error ErrComplainStatusInvalid(DefaultCodespace, 16, "complain status is invalid");
const platform::Error ErrComplainVoteStatusInvalid(DefaultCodespace, 17, "complain vote status is invalid");
const platform::Error ErrMessageEmpty(DefaultCodespace, 19, "message is empty");
const platform::Error ErrSignEmpty(DefaultCodespace, 20, "sign is empty");
const platform::Error VerificationError(DefaultCodespace, 21, "verification fail");
const platform::Error PubkeyNotExist(DefaultCodespace, 22, "pubkey not exist");
const platform::Error ErrConsAddrEmpty(DefaultCodespace, 23, "consAddr is empty");
const platform::Error MortgMinerHasFinish(DefaultCodespace, 24, "mortg miner has finish");
const platform::Error ErrOfferAccountShare(DefaultCodespace, 25, "offer account share is invalid");
const platform::Error ErrComplainHasExist(DefaultCodespace, 26, "complainId has exist");

void RegisterErrors() {
  static std::once_flag once;
  framework::x::RegisterErrorsOnce(
      once, {&ErrDataHashDoesNotExist, &ErrDataHashHasExist, &ErrDataHashPrice, &ErrDataHashDownload,
             &ErrQuery, &ErrDataHashCreator, &ErrCopyrightDelete, &ErrCopyrightHasDelete, &ErrFilesEmpty,
             &ErrFilesSizeEmpty, &ErrComplainAccount, &ErrComplainDoesNotExist, &ErrComplainStatusInvalid,
             &ErrComplainVoteStatusInvalid, &ErrMessageEmpty, &ErrSignEmpty, &VerificationError,
             &PubkeyNotExist, &ErrConsAddrEmpty, &MortgMinerHasFinish, &ErrOfferAccountShare,
             &ErrComplainHasExist});
}

}  // namespace chain::node::types
