#include "client/util/ecode/ecode.h"

#include <gtest/gtest.h>

#include <set>

namespace client::util::ecode {
namespace {

// Every code the local API answers, with its number and message exactly as users see them.
TEST(Ecode, TableMatchesTheDocumentedList) {
  struct Row {
    const Code* code;
    int number;
    const char* message;
  } rows[] = {
      {&DbErr, 1, "数据库错误"},
      {&InvalidParams, 2, "参数错误"},
      {&InvalidPassword, 3, "密码格式错误，最少6位"},
      {&InvalidConfirmPassword, 4, "两次输入的密码不相同"},
      {&AccountDeleteErr, 5, "当前钱包正在使用，无法删除"},
      {&MnemonicImportedErr, 6, "助记词已导出"},
      {&MnemonicVerifiedErr, 7, "助记词已验证过"},
      {&MnemonicDeletedErr, 8, "助记词已不存在"},
      {&MnemonicNotExistErr, 9, "助记词内容不存在"},
      {&NameExistErr, 10, "名称已被使用"},
      {&InvalidRedeem, 11, "请输入赎回金额"},
      {&InvalidDelegation, 12, "请输入抵押金额"},
      {&ParseTimeErr, 13, "序列化时间失败"},
      {&ParseFloatErr, 14, "序列化数字失败"},
      {&SeedConnectingErr, 15, "种子节点连接中"},
      {&ComplainInfoErr, 17, "无法申诉自己"},
      {&ComplainRespondErr, 18, "已申诉"},
      {&ComplainResponseErr, 19, "无法申诉"},
      {&TaskNotExistErr, 21, "任务不存在"},
      {&ContentTooLongErr, 22, "字符太长"},
      {&SourceNotExistErr, 23, "资源不存在"},
      {&SourceUpdateErr, 24, "资源更新中"},
      {&SourceNotBuyErr, 25, "请先购买资源"},
      {&DownloadPathErr, 26, "下载路径获取失败"},
      {&NotEnoughDisk, 27, "磁盘可用空间不足"},
      {&CurrentAccountErr, 34, "当前帐号不存在"},
      {&CallChainErr, 35, "请求主链失败"},
      {&IoReaderErr, 36, "读取主链失败"},
      {&SyncErr, 37, "未区块同步过多,请等待同步"},
      {&JsonUnmarshalErr, 38, "序列化失败"},
      {&PublisherNotFoundErr, 39, "未找到账户的版权上链信息"},
      {&GetBuyHistoryErr, 40, "查询购买历史失败"},
      {&HeaderHashErr, 41, "获取资源头签名"},
      {&PlayerSignErr, 42, "创建资源播放签名"},
      {&PlayerErr, 43, "播放失败"},
      {&PublisherNotExistErr, 44, "未找到账户的版权上链信息"},
      {&ConfigNotExistErr, 47, "配置不存在"},
      {&RepoPathChanged, 48, "ipfs目录已修改，请重启"},
      {&InvalidSeedErr, 49, "助记词不能为空"},
      {&DataHashNotExistErr, 50, "资源不存在"},
      {&OpenCaptureDirErr, 51, "打开截图资源失败"},
      {&FileTypeErr, 52, "只能上传视频资源"},
      {&TxNotExisted, 54, "交易不存在"},
      {&OpenFileErr, 55, "打开文件失败"},
      {&TorrentFileSizeLimitErr, 57, "文件不能大于10M"},
      {&TorrentExtErr, 58, "无效的种子文件"},
      {&UploadErr, 59, "上传失败"},
      {&TaskCreateErr, 60, "任务启动失败"},
      {&TaskUploadLimitErr, 61, "有任务正在上传"},
      {&TaskDownloadLimitErr, 62, "最多只允许5个同时下载"},
      {&TaskStopAnalysingError, 64, "资源分析中，无法暂停"},
      {&HTTPCallErr, 66, "http请求失败"},
      {&UnsupportedConfigErr, 67, "不支持的配置修改"},
      {&CreateDirErr, 68, "创建目录失败"},
      {&ConfirmPasswordErr, 69, "两次输入的密码不一致"},
      {&TaskHasCompleted, 70, "任务已完成"},
      {&RemarkLenError, 71, "最长3000字"},
      {&SourceNameLenError, 72, "资源描述不能超过60个字"},
      {&FileNotFoundErr, 73, "文件已删除或移走"},
      {&TaskNextStopErr, 74, "任务无法暂停"},
      {&TaskHasStopped, 75, "任务已暂停"},
      {&IpfsPeersErr, 77, "获取节点失败"},
      {&IpfsErr, 78, "请求ipfs失败"},
      {&PasswordErr, 79, "密码错误"},
      {&TaskCantStartErr, 80, "任务已开始或已结束"},
      {&TaskCantPauseErr, 81, "任务已暂停或已结束"},
      {&TaskHasStarted, 82, "任务已开始"},
      {&TaskTxPendingErr, 83, "任务获取上链结果中，无法暂停"},
      {&IpnsFileUploadErr, 84, "校验资源文件失败"},
      {&IpnsPublishEmptyErr, 85, "绑定ipns入参为空"},
      {&IpnsPublishErr, 86, "绑定ipns失败"},
      {&IpnsDownErr, 87, "下载ipns失败"},
      {&SourceExistedErr, 88, "资源已存在"},
      {&ContactExistedErr, 89, "联系人已存在"},
      {&AccountExistedErr, 90, "钱包已存在"},
      {&PublishTimeErr, 91, "发布时间不能为空"},
      {&PublishTimeInvalidErr, 92, "发布时间不合法"},
      {&CompleteTimeErr, 93, "完成时间不能为空"},
      {&CompleteTimeInvalidErr, 94, "完成时间不合法"},
      {&CertKeyError, 95, "证书密钥无效"},
      {&TaskExisted, 96, "下载列表已存在相同任务"},
      {&TaskCompleteExisted, 97, "完成列表已存在相同任务"},
      {&P2pMetaInfoMissing, 99, "等待种子信息获取中"},
      {&InvalidParam, 100, "请输入正确参数"},
      {&InvalidHash, 101, "无效的磁力链地址"},
      {&InvalidBalance, 102, "余额不足"},
      {&CoinsNotExistErr, 103, "%s不存在"},
      {&AccountNotExistErr, 105, "用户%s不存在"},
      {&TxExpireErr, 106, "任务无法%s"},
  };
  std::set<int> numbers;
  for (const auto& r : rows) {
    EXPECT_EQ(r.code->Number(), r.number) << r.message;
    EXPECT_EQ(r.code->Message(), r.message) << r.number;
    EXPECT_EQ(r.code->Error(), r.message) << r.number;
    EXPECT_TRUE(numbers.insert(r.number).second) << "duplicate number " << r.number;
  }
}

TEST(Ecode, SetArgsFillsPlaceholdersAndKeepsTheNumber) {
  Code c = CoinsNotExistErr.SetArgs("kqz");
  EXPECT_EQ(c.Message(), "kqz不存在");
  EXPECT_EQ(c.Number(), 103);
  EXPECT_EQ(CoinsNotExistErr.Message(), "%s不存在");  // the original is untouched
  EXPECT_EQ(AccountNotExistErr.SetArgs(std::string("zuln1abc")).Message(), "用户zuln1abc不存在");
  EXPECT_EQ(TxExpireErr.SetArgs("暂停").Message(), "任务无法暂停");

  struct Case {
    std::vector<Code::Arg> args;
    const char* want;
  } cases[] = {
      {{}, "任务无法%!s(MISSING)"},
      {{{"a", false}, {"7", true}}, "任务无法a%!(EXTRA int=7)"},
  };
  for (const auto& c2 : cases) EXPECT_EQ(TxExpireErr.SetArgsList(c2.args).Message(), c2.want);
  EXPECT_EQ(Code(200, 1, "%d%%").SetArgs(12).Message(), "12%");
  EXPECT_EQ(Code(200, 1, "%d").SetArgs("x").Message(), "%!d(string=x)");
}

TEST(Ecode, AsErrorIsRecognisedAfterWrapping) {
  platform::Error e = DbErr.AsError();
  EXPECT_EQ(MessageOf(e), "数据库错误");
  platform::Error wrapped = platform::Error::Wrap(e, "loading tasks");
  EXPECT_TRUE(wrapped.Is(DbErr.AsError()));
  EXPECT_FALSE(wrapped.Is(InvalidParams.AsError()));
  EXPECT_EQ(MessageOf(platform::Error("plain")), "plain");
}

}  // namespace
}  // namespace client::util::ecode
