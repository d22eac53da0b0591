#include "client/util/ecode/ecode.h"

namespace client::util::ecode {

namespace {
constexpr int kStatus = 200;
constexpr const char* kCodespace = "ecode";
}  // namespace

platform::Error Code::AsError() const { return platform::Error(kCodespace, number_, message_); }

Code Code::SetArgsList(const std::vector<Arg>& args) const {
  std::string out;
  size_t next = 0;
  const std::string& f = message_;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%' || i + 1 == f.size()) {
      out += f[i];
      continue;
    }
    char verb = f[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[next++];
    if (verb == 'd' && !a.integer) {
      out += "%!d(string=" + a.text + ")";
    } else {
      out += a.text;
    }
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t j = next; j < args.size(); ++j) {
      if (j > next) out += ", ";
      out += (args[j].integer ? "int=" : "string=") + args[j].text;
    }
    out += ")";
  }
  return Code(http_status_, number_, std::move(out));
}

std::string MessageOf(const platform::Error& e) {
  if (e.Codespace() == kCodespace && e.Cause() == nullptr) return e.Message();
  return e.Text();
}

const Code DbErr(kStatus, 1, "数据库错误");
const Code InvalidParams(kStatus, 2, "参数错误");
const Code InvalidPassword(kStatus, 3, "密码格式错误，最少6位");
const Code InvalidConfirmPassword(kStatus, 4, "两次输入的密码不相同");
const Code AccountDeleteErr(kStatus, 5, "当前钱包正在使用，无法删除");
const Code MnemonicImportedErr(kStatus, 6, "助记词已导出");
const Code MnemonicVerifiedErr(kStatus, 7, "助记词已验证过");
const Code MnemonicDeletedErr(kStatus, 8, "助记词已不存在");
const Code MnemonicNotExistErr(kStatus, 9, "助记词内容不存在");
const Code NameExistErr(kStatus, 10, "名称已被使用");
const Code InvalidRedeem(kStatus, 11, "请输入赎回金额");
const Code InvalidDelegation(kStatus, 12, "请输入抵押金额");
const Code ParseTimeErr(kStatus, 13, "序列化时间失败");
const Code ParseFloatErr(kStatus, 14, "序列化数字失败");
const Code SeedConnectingErr(kStatus, 15, "种子节点连接中");
const Code ComplainInfoErr(kStatus, 17, "无法申诉自己");
const Code ComplainRespondErr(kStatus, 18, "已申诉");
const Code ComplainResponseErr(kStatus, 19, "无法申诉");
const Code TaskNotExistErr(kStatus, 21, "任务不存在");
const Code ContentTooLongErr(kStatus, 22, "字符太长");
const Code SourceNotExistErr(kStatus, 23, "资源不存在");
const Code SourceUpdateErr(kStatus, 24, "资源更新中");
const Code SourceNotBuyErr(kStatus, 25, "请先购买资源");
const Code DownloadPathErr(kStatus, 26, "下载路径获取失败");
const Code NotEnoughDisk(kStatus, 27, "磁盘可用空间不足");
const Code CurrentAccountErr(kStatus, 34, "当前帐号不存在");
const Code CallChainErr(kStatus, 35, "请求主链失败");
const Code IoReaderErr(kStatus, 36, "读取主链失败");
const Code SyncErr(kStatus, 37, "未区块同步过多,请等待同步");
const Code JsonUnmarshalErr(kStatus, 38, "序列化失败");
const Code PublisherNotFoundErr(kStatus, 39, "未找到账户的版权上链信息");
const Code GetBuyHistoryErr(kStatus, 40, "查询购买历史失败");
const Code HeaderHashErr(kStatus, 41, "获取资源头签名");
const Code PlayerSignErr(kStatus, 42, "创建资源播放签名");
const Code PlayerErr(kStatus, 43, "播放失败");
const Code PublisherNotExistErr(kStatus, 44, "未找到账户的版权上链信息");
const Code ConfigNotExistErr(kStatus, 47, "配置不存在");
const Code RepoPathChanged(kStatus, 48, "ipfs目录已修改，请重启");
const Code InvalidSeedErr(kStatus, 49, "助记词不能为空");
const Code DataHashNotExistErr(kStatus, 50, "资源不存在");
const Code OpenCaptureDirErr(kStatus, 51, "打开截图资源失败");
const Code FileTypeErr(kStatus, 52, "只能上传视频资源");
const Code TxNotExisted(kStatus, 54, "交易不存在");
const Code OpenFileErr(kStatus, 55, "打开文件失败");
const Code TorrentFileSizeLimitErr(kStatus, 57, "文件不能大于10M");
const Code TorrentExtErr(kStatus, 58, "无效的种子文件");
const Code UploadErr(kStatus, 59, "上传失败");
const Code TaskCreateErr(kStatus, 60, "任务启动失败");
const Code TaskUploadLimitErr(kStatus, 61, "有任务正在上传");
const Code TaskDownloadLimitErr(kStatus, 62, "最多只允许5个同时下载");
const Code TaskStopAnalysingError(kStatus, 64, "资源分析中，无法暂停");
const Code HTTPCallErr(kStatus, 66, "http请求失败");
const Code UnsupportedConfigErr(kStatus, 67, "不支持的配置修改");
const Code CreateDirErr(kStatus, 68, "创建目录失败");
const Code ConfirmPasswordErr(kStatus, 69, "两次输入的密码不一致");
const Code TaskHasCompleted(kStatus, 70, "任务已完成");
const Code RemarkLenError(kStatus, 71, "最长3000字");
const Code SourceNameLenError(kStatus, 72, "资源描述不能超过60个字");
const Code FileNotFoundErr(kStatus, 73, "文件已删除或移走");
const Code TaskNextStopErr(kStatus, 74, "任务无法暂停");
const Code TaskHasStopped(kStatus, 75, "任务已暂停");
const Code IpfsPeersErr(kStatus, 77, "获取节点失败");
const Code IpfsErr(kStatus, 78, "请求ipfs失败");
const Code PasswordErr(kStatus, 79, "密码错误");
const Code TaskCantStartErr(kStatus, 80, "任务已开始或已结束");
const Code TaskCantPauseErr(kStatus, 81, "任务已暂停或已结束");
const Code TaskHasStarted(kStatus, 82, "任务已开始");
const Code TaskTxPendingErr(kStatus, 83, "任务获取上链结果中，无法暂停");
const Code IpnsFileUploadErr(kStatus, 84, "校验资源文件失败");
const Code IpnsPublishEmptyErr(kStatus, 85, "绑定ipns入参为空");
const Code IpnsPublishErr(kStatus, 86, "绑定ipns失败");
const Code IpnsDownErr(kStatus, 87, "下载ipns失败");
const Code SourceExistedErr(kStatus, 88, "资源已存在");
const Code ContactExistedErr(kStatus, 89, "联系人已存在");
const Code AccountExistedErr(kStatus, 90, "钱包已存在");
const Code PublishTimeErr(kStatus, 91, "发布时间不能为空");
const Code PublishTimeInvalidErr(kStatus, 92, "发布时间不合法");
const Code CompleteTimeErr(kStatus, 93, "完成时间不能为空");
const Code CompleteTimeInvalidErr(kStatus, 94, "完成时间不合法");
const Code CertKeyError(kStatus, 95, "证书密钥无效");
const Code TaskExisted(kStatus, 96, "下载列表已存在相同任务");
const Code TaskCompleteExisted(kStatus, 97, "完成列表已存在相同任务");
const Code P2pMetaInfoMissing(kStatus, 99, "等待种子信息获取中");
const Code InvalidParam(kStatus, 100, "请输入正确参数");
const Code InvalidHash(kStatus, 101, "无效的磁力链地址");
const Code InvalidBalance(kStatus, 102, "余额不足");
const Code CoinsNotExistErr(kStatus, 103, "%s不存在");
const Code AccountNotExistErr(kStatus, 105, "用户%s不存在");
const Code TxExpireErr(kStatus, 106, "任务无法%s");

}  // namespace client::util::ecode
