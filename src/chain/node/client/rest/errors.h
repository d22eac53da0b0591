// The fixed English texts with which the chain module's REST endpoints answer failures, in one
// table. Clients match these texts, so they stay exactly as they are, trailing blanks and double
// blanks included.
#pragma once

#include <string_view>

namespace chain::node::client::rest {

#define ZULN_REST_ERROR_TEXTS(X) \
  X(AccountEmpty, "account can not be empty") \
  X(AccountHasNoVoteRight, "current account has no vote right ") \
  X(AccountHasVoted, "current account has vote for this complain") \
  X(AccountInsufficient, "Insufficient account balance") \
  X(AccountSequenceWait, "current account exist block chain request ,please wait a minute") \
  X(AccuseInforEmpty, "param accuseInfor is empty") \
  X(AcountRateError, "Illegal share account") \
  X(AuthorCanNotEmpty, "author not empty") \
  X(AuthorEmpty, "param author is empty") \
  X(BroadCastError, "broadcast error") \
  X(CanNotMoveToChildClassify, "cannot move to subdirectory") \
  X(ChainStructInvalidError, "valid chain request error") \
  X(ChargeRateEmpty, "chargeRate is empty") \
  X(ChargeRateTooHigh, "chargeRate is too high") \
  X(ChargeRateTooSmall, "chargeRate is too small") \
  X(ClassifyIdInvalid, "classify id is invalid") \
  X(ClassifyNotDir, "classify not dir") \
  X(ClassifyNotExist, "dir not exist") \
  X(CompainIdNotExist, "complain not exist") \
  X(ComplainAccountEmpty, "param complainAccount is empty") \
  X(ComplainAccountValid, "complain account is invalid") \
  X(ComplainError, "do not appeal to yourself") \
  X(ComplainFinished, "current complain has finished") \
  X(ComplainHasResponse, "current complain has response") \
  X(ComplainIdEmpty, "param complainId is empty") \
  X(ComplainInforEmpty, "param complainInfor is empty") \
  X(ComplainStatusForIp, "complain status does not allow query for ip") \
  X(ComplainStatusValid, "current complain status invalid") \
  X(ComplainTypeEmpty, "complainType can not be empty") \
  X(ComplainTypeValid, "complainType is invalid") \
  X(ComplainVoteRepeat, "complain vote can not repeat") \
  X(ConAddressError, "con address is invalid") \
  X(ConAddressNotEmpty, "con address can not empty") \
  X(CopyrightNotExist, "copyright not exist") \
  X(CurrentAccountHasNoRight, "current account  has no right to response") \
  X(DataHashComplain, "current datahash is appealing") \
  X(DataHashEmpty, "datahash is empty") \
  X(DataHashFormatAccountError, "datahash format account") \
  X(DataHashNoRight, "current account does not have right to editor datahash ") \
  X(DataHashNoRightToDelete, "current account does not have right to delete datahash ") \
  X(DataHashNotExist, "datahash not exist") \
  X(DataHashPriceNotRight, "datahash price not right") \
  X(DataHashPublished, "current datahash has published") \
  X(DataHashStatusError, "datahash status error") \
  X(DbError, "database error") \
  X(DecimalFromStringError, "parse string to number error") \
  X(DelegationCoinMinError, "delegation coin less then min") \
  X(DelegatorEmpty, "delegatorAddr can not be empty") \
  X(DelegatorNotValid, "must use own delegator address") \
  X(DeleteFeeError, "delete fee amount is not invalid") \
  X(DirNameHasExist, "dir name has exist") \
  X(DirNameIsEmpty, "dir name is empty") \
  X(DirTypeErr, "dir type illegal") \
  X(ExtypeInvalid, "query extype invalid") \
  X(FeeCannotEmpty, "fee can not empty") \
  X(FeeIsTooLess, "fee is too less") \
  X(FeeZero, "fee can not be zero") \
  X(FormatRelationError, "query bind relationship error") \
  X(FormatStringToIntError, "format string to int error") \
  X(FormatTxError, "format tx struct error") \
  X(GasError, "format gas error") \
  X(GasValid, "invalid gas adjustment") \
  X(HasDeleted, "current datahash has deleted") \
  X(HasPayedForDatahash, "current account has payed for datahash") \
  X(LegalNUmberEmpty, "param legalNumber is empty") \
  X(LegalTimeEmpty, "param legalTime is empty") \
  X(LowerMinCoin, "lower min coin") \
  X(MarshalError, "parse byte to struct error") \
  X(MaxUnbondingDelegationEntriesError, "too many unbonding delegation entries for (delegator, validator) tuple") \
  X(NoRelationShip, "current account has not bind relationship") \
  X(NotValidatorOwnAddrError, "must use own validator address") \
  X(OriginDataHashEmpty, "origindatahash is empty") \
  X(OriginDataHashExist, "origindatahash has exist") \
  X(PageSizeValid, "pageSize is invalid") \
  X(PageValid, "page is invalid") \
  X(ParseAccountError, "parse account error") \
  X(ParseCoinError, "parse coin error") \
  X(ParseError, "failed to parse request") \
  X(ParseParamError, "parse param error") \
  X(ParseTimeError, "parse time error") \
  X(ParseValdatorAddrError, "parse validator address error") \
  X(ParseValitorError, "parse valitor error") \
  X(PasswordGroupError, "password is invalid") \
  X(ProductorEmpty, "param productor is empty") \
  X(PubklicKeyNotExist, "pubkey not exist") \
  X(QueryBonusStatusError, "query copyright bonus status error") \
  X(QueryChainInforError, "query chain infor errors") \
  X(QueryClassifyCopyrightError, "query classify copyright list error") \
  X(QueryClassifyError, "query classify list error") \
  X(QueryComplainError, "query copyright complain error") \
  X(QueryEmpty, "query param empty") \
  X(QueryParamNumInvalid, "query param num invalid") \
  X(SensitiveJudgeError, "contain sensitive words") \
  X(SensitiveStatusError, "sensitive status illegal") \
  X(SignError, "sign error") \
  X(TokenEmpty, "token is empty") \
  X(TxhashEmpty, "query param txhash empty") \
  X(TxhashNotExist, "txhash not exist") \
  X(UnjailAccountNOtDelegation, "The account to be unlocked must have a valid POS mortgage") \
  X(UnmarshalError, "parse json error") \
  X(ValidatorConsExist, "pub key for validator exist") \
  X(ValidatorDescriptionError, "validator description length error") \
  X(ValidatorEmpty, "validator can not be empty") \
  X(ValidatorExist, "operator address exist") \
  X(ValidatorMortgMinAmount, "validator min mortgage amount") \
  X(ValidatorNotExist, "validator does not exist") \
  X(ValidatorUnJail, "current validator not jail") \
  X(VerificationSignError, "verification error") \
  X(VoteStatusEmpty, "param voteStatus is empty") \
  X(VoteStatusValid, "param voteStatus is invalid")

#define ZULN_REST_ERROR_DECLARE(name, text) inline constexpr std::string_view name = text;
ZULN_REST_ERROR_TEXTS(ZULN_REST_ERROR_DECLARE)
#undef ZULN_REST_ERROR_DECLARE

struct NamedErrorText {
  std::string_view name;
  std::string_view text;
};
// Every text with its name, in the table's order.
inline constexpr NamedErrorText kErrorTexts[] = {
#define ZULN_REST_ERROR_ENTRY(name, text) {#name, text},
    ZULN_REST_ERROR_TEXTS(ZULN_REST_ERROR_ENTRY)
#undef ZULN_REST_ERROR_ENTRY
};

}  // namespace chain::node::client::rest
