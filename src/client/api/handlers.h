// The handlers this frame builds itself: contacts and follows, the system and disk figures and
// the local video finder. Each takes the request and the writer and answers through the reply
// envelope; the handler sets of the other route groups plug in through `HandlerSet`.
#pragma once

#include <memory>

#include "client/api/routes.h"
#include "client/api/services.h"

namespace client::api {

class VideoFinder;

// contact.List, contact.Save, contact.Delete, interested.Switch, interested.Status.
void AddContactHandlers(HandlerSet& set, const Services& s);
// sys.Monitor, sys.MinerInfo, sys.DiskInfo, sys.DiskList, sys.DownloadUsage,
// sys.DownloadPathHistory, sys.DeleteDownloadPathHistory.
void AddSysHandlers(HandlerSet& set, const Services& s);
// sys.FindVideo.
void AddVideoHandler(HandlerSet& set, const Services& s, VideoFinder& finder);
// ping.Ping: "pong".
void AddPingHandler(HandlerSet& set);

}  // namespace client::api
