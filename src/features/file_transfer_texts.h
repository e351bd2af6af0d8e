#pragma once
// The file transfer's user-visible texts, exactly as the user (and the device's user) sees
// them: list rows, and the reasons and errors sent to the device.

#include <string_view>

namespace tavrin::file_texts {

// Offer refusals (sent as the cancel's reason; no row).
inline constexpr std::string_view kMalformedOffer = "申し出の形が正しくありません";
inline constexpr std::string_view kVerifying = "検証中です";
inline constexpr std::string_view kTooLarge = "大きすぎます（16GB まで）";
inline constexpr std::string_view kClipboardOff = "Mac のクリップボードの共有が止まっています";
inline constexpr std::string_view kClipboardTooLarge = "クリップボードの画像が大きすぎます（20MB まで）";
inline constexpr std::string_view kNoSpace = "Mac の空き容量が足りません";
inline constexpr std::string_view kCannotSave = "Mac に保存できません";

// Receiving.
inline constexpr std::string_view kOutOfPlace = "受け取った位置が合いません";
inline constexpr std::string_view kCannotWriteToDevice = "Mac に書き込めません";
inline constexpr std::string_view kCannotWrite = "書き込めません";
inline constexpr std::string_view kSizeMismatch = "大きさが合いません";
inline constexpr std::string_view kCorrupt = "壊れていました（もう一度送ってください）";
inline constexpr std::string_view kCannotSaveToDownloads = "ダウンロードに保存できません";
inline constexpr std::string_view kCannotReadImage = "読み込めません";
inline constexpr std::string_view kChannelLost = "接続が切れました（もう一度送ると続きから受け取ります）";
// A newer offer of the same content took the partial file over from an older transfer.
inline constexpr std::string_view kTakenOver = "同じ内容の新しい送信に引き継ぎました";

// Sending.
inline constexpr std::string_view kCannotReadToDevice = "Mac でファイルを読めません";
inline constexpr std::string_view kCannotRead = "ファイルを読めません";
inline constexpr std::string_view kReadFailed = "読み込みに失敗しました";
inline constexpr std::string_view kFailed = "失敗しました";
inline constexpr std::string_view kDisconnected = "切断しました";

// Cancels.
inline constexpr std::string_view kCancelledByDevice = "取り消されました";
inline constexpr std::string_view kCancelledHereToDevice = "Mac で取り消しました";
inline constexpr std::string_view kCancelledHere = "取り消しました";

}  // namespace tavrin::file_texts
