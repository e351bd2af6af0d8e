/*
 * Holds the wording of the start-up errors, notices, settings, add-device window and menu-bar
 * panel as compile-time constants, so a text can be used from a header without any set-up. Each
 * constant views a literal that lives as long as the program, so passing it around cannot leave it
 * dangling. A text without placeholders can be shown as it stands; one with them goes through
 * fill() first, which returns a new string. The bytes are UTF-8, so a size counts bytes and not
 * characters.
 */
#pragma once
// The application's user-visible texts, exactly as the user sees them, and the filler for their
// placeholders. Every text is its own key in the string table; only Japanese ships, so the text
// is also what is shown.

#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/text_format.h"

namespace tavrin::app_texts {

// Start-up
inline constexpr std::string_view kIdentityFailed = "証明書を用意できませんでした：%@";
inline constexpr std::string_view kStartFailed = "起動に失敗しました：%@";
inline constexpr std::string_view kDefaultPeerName = "端末";

// Notices
inline constexpr std::string_view kConnectedTitle = "%@ が接続しました";
inline constexpr std::string_view kConnectedBody = "接続元：%@";
inline constexpr std::string_view kDisconnectedTitle = "%@ が切断しました";
// The same characters as kAddressOnInterface, yet a constant of its own, so that rewording the
// notice leaves the address list as it is.
inline constexpr std::string_view kDisconnectedBody = "%@（%@）";
inline constexpr std::string_view kReceivedTitle = "%@ からファイルを受け取りました";
inline constexpr std::string_view kReceivedBody = "ダウンロードに保存：%@";
inline constexpr std::string_view kSentTitle = "%@ にファイルを送りました";
inline constexpr std::string_view kSendFailedTitle = "%@ に送れませんでした";
inline constexpr std::string_view kSendFailedBody = "%@：%@";
// fill() accepts text values alone, so a number for a %d here or below has to be turned into text
// by the caller first.
inline constexpr std::string_view kSeconds = "%d 秒";
inline constexpr std::string_view kMinutes = "%d 分";
inline constexpr std::string_view kHoursMinutes = "%d 時間 %d 分";

// Settings
inline constexpr std::string_view kLoginItemFailed = "設定できませんでした：%@";
// Needs three values. The last stands directly before the particle に, so it must read as a place;
// the kDestination texts bring their own brackets for this.
inline constexpr std::string_view kChooseFilesMessage =
    "%@ に送るファイルを選んでください（%@ の%@に保存されます）";
inline constexpr std::string_view kChooseFilesConfirm = "送る";
// Has a placeholder of its own, unlike the two destinations below, so it has to be filled before
// it can serve as a value in another text.
inline constexpr std::string_view kDestinationApple = "「ファイル」アプリ ›「この %@ 内」› Tavrin ›「受信」";
inline constexpr std::string_view kDestinationMac = "「ダウンロード」";
inline constexpr std::string_view kDestinationOther = "「Download」";
inline constexpr std::string_view kDisconnectByUser = "Mac で切断";

// Add-device window
inline constexpr std::string_view kBrandCaption = "TAVRIN HOST";
inline constexpr std::string_view kAddDeviceTitle = "端末を追加";
inline constexpr std::string_view kInstructionsPhone =
    "Android・iPhone・iPad：アプリの「Mac とペアリング」で、この QR コードを読み取ってください。";
// The adjacent literals join into one string with no line break between them. The quoted button
// name is the label kCopyLink, so renaming that button means changing this sentence too.
inline constexpr std::string_view kInstructionsMac =
    "Mac：「リンクをコピー」を押し、登録する Mac の Tavrin の「Mac を追加」に貼り付けてください"
    "（同じ Apple ID ならユニバーサルクリップボードでそのまま貼れます）。";
inline constexpr std::string_view kPaired = "✅ %@ を登録しました";
inline constexpr std::string_view kMayClose = "このウィンドウは閉じてかまいません。";
inline constexpr std::string_view kAddAnother = "続けて別の端末を追加";
inline constexpr std::string_view kExpired = "有効期限が切れました";
inline constexpr std::string_view kNewLink = "新しい登録リンクと QR コードを作成";
// Takes minutes and seconds as separate values: 95 seconds left reads as 1 分 35 秒.
inline constexpr std::string_view kCountdown = "残り %d 分 %d 秒・1 回だけ使えます";
inline constexpr std::string_view kCopyLink = "リンクをコピー";
inline constexpr std::string_view kCopied = "コピーしました";
inline constexpr std::string_view kNoQr = "QR コードを用意できませんでした";
inline constexpr std::string_view kUnreachable = "どの端末からもこの Mac に接続できません";
inline constexpr std::string_view kUnreachableOffline =
    "有線 LAN・Wi-Fi・Tailscale のどれにもつながっていません。";
// The value becomes the subject of the sentence, so it has to be a noun phrase, such as one
// address or several joined.
inline constexpr std::string_view kUnreachableOutsideRanges =
    "%@は、端末からの接続を受け付けるアドレス（プライベート LAN・リンクローカル・Tailscale）の範囲の外です。";
inline constexpr std::string_view kUnreachableOtherNetworks =
    "%@は、端末がつなぐネットワーク（有線 LAN・Wi-Fi・Tailscale）ではありません。";
inline constexpr std::string_view kAddressOnInterface = "%@（%@）";
inline constexpr std::string_view kListSeparator = "、";

// Menu-bar panel
inline constexpr std::string_view kBrand = "TAVRIN";
inline constexpr std::string_view kAppName = "Tavrin Host";
inline constexpr std::string_view kConnectedTo = "接続中：%@（%@）";
inline constexpr std::string_view kWaiting = "接続を待っています";
inline constexpr std::string_view kDisconnect = "切断";
inline constexpr std::string_view kShielded = "🕶 自宅の画面を隠しています";
inline constexpr std::string_view kStopShield = "隠すのをやめる";
inline constexpr std::string_view kDevicesHeader = "登録済みの端末";
inline constexpr std::string_view kAddDeviceButton = "端末を追加…";
// Quotes the add button's label without its ellipsis, so a new name for kAddDeviceButton has to be
// repeated here.
inline constexpr std::string_view kNoDevices =
    "まだありません。「端末を追加」で QR コードを表示し、端末（Android・iPhone・iPad）で読み取ってください。";
inline constexpr std::string_view kAddedOn = "登録：%@";
inline constexpr std::string_view kConnectedMark = "接続中";
inline constexpr std::string_view kRemove = "削除";
inline constexpr std::string_view kLanActive = "自宅 LAN に公開中（端末の接続画面に自動で出ます）";
inline constexpr std::string_view kLanFailed = "自宅 LAN への公開に失敗しました";
inline constexpr std::string_view kScreenRecording = "画面収録";
inline constexpr std::string_view kAccessibility = "アクセシビリティ";
inline constexpr std::string_view kOpenSettings = "設定を開く";
inline constexpr std::string_view kLaunchAtLogin = "ログイン時に起動";
inline constexpr std::string_view kKeepAwake = "待機中も Mac をスリープさせない（出先から接続するため）";
inline constexpr std::string_view kNotify = "接続・切断を通知する";
inline constexpr std::string_view kLockAfterShield = "画面を隠していたときは、切断したら Mac をロックする";
inline constexpr std::string_view kMeasurement = "計測モード（計測用パッチを表示）";
inline constexpr std::string_view kLogHeader = "接続の記録";
inline constexpr std::string_view kOpenAll = "すべて開く";
inline constexpr std::string_view kNothingYet = "まだありません";
inline constexpr std::string_view kLogConnect = "%@ 接続 %@（%@）";
// Takes four values where kLogConnect takes three, so the two cannot share one argument list.
inline constexpr std::string_view kLogDisconnect = "%@ 切断 %@（%@・%@）";
// The ellipsis belongs to the text, so the value is passed without one.
inline constexpr std::string_view kFingerprint = "通信は TLS 1.3 で暗号化されています。証明書の指紋：%@…";
inline constexpr std::string_view kQuit = "終了";
inline constexpr std::string_view kRemoveTitle = "「%@」の登録を削除しますか？";
inline constexpr std::string_view kRemoveMessage = "この端末は、もう一度登録するまで接続できません。";
// Repeats kRemoveMessage in full before its own warning, so a change to the first sentence has to
// be made in both.
inline constexpr std::string_view kRemoveConnectedMessage =
    "この端末は、もう一度登録するまで接続できません。いま接続中です。削除すると切断されます。";
inline constexpr std::string_view kCancel = "キャンセル";

// Fills the placeholders of a text (see platform/text_format.h).
inline std::string fill(std::string_view format, std::initializer_list<std::string_view> values) {
  // The views need to live only for this call, as the result owns its characters. Nothing here
  // checks at compile time that the number of values matches the placeholders.
  return fillFormat(format, values);
}

}  // namespace tavrin::app_texts
