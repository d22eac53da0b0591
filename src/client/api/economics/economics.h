// The local API's chain economics route groups: searches and publisher pages, the player and
// the content list, the sensitive-word setting, staking, complaints and votes, publisher
// bindings, copyright mortgages, validators and folders. Each group adds its handlers to a
// `HandlerSet` by "package.Name"; the handlers reach the chain only through the bridge of
// `Services`, the local rows through its database and the watch tasks through its task engine.
// A missing bridge answers `CallChainErr`, a missing database `DbErr`, a missing engine
// `TaskCreateErr` before any transaction is sent.
//
// `Services` must outlive the handler set. The player group owns the players it starts and
// joins their threads when the last handler holding it is destroyed.
#pragma once

#include <string>

#include "client/api/routes.h"
#include "client/api/services.h"

namespace client::api::economics {

// search.*: the nine searches and publisher pages.
void AddSearchHandlers(HandlerSet& set, const Services& s);
// sensitive.GetSensitive, sensitive.UpdateSensitive.
void AddSensitiveHandlers(HandlerSet& set, const Services& s);
// player.PlayVideo, player.DownloadContentList.
void AddPlayerHandlers(HandlerSet& set, const Services& s);
// staking.*: the sixteen staking routes.
void AddStakingHandlers(HandlerSet& set, const Services& s);
// complain.*: complaints, answers, votes and their lists.
void AddComplainHandlers(HandlerSet& set, const Services& s);
// publisher.PublisherBind, publisher.PublisherQuery, publisher.CurrentPublisher.
void AddPublisherHandlers(HandlerSet& set, const Services& s);
// contract.*: copyright mortgages.
void AddMortgageHandlers(HandlerSet& set, const Services& s);
// pos.*: the local validator.
void AddValidatorHandlers(HandlerSet& set, const Services& s);
// classify.*: folders of resources.
void AddFolderHandlers(HandlerSet& set, const Services& s);

// A new publisher id: "192168" followed by six digits from the secure random source.
std::string NewPublisherId();
// Whether a failed binding may be tried again: only a refusal answered by the chain REST
// server; a transport failure, a time-out or an unreadable answer ends the attempts.
bool BindRetryable(const platform::Error& e);

// Adds every group above.
void AddEconomicsHandlers(HandlerSet& set, const Services& s);

}  // namespace client::api::economics
