#pragma once
// The session layer's user-visible texts, exactly as the user sees them, and the one
// placeholder filler they use.

#include <string>
#include <string_view>

#include "platform/text_format.h"

namespace tavrin::session_texts {

inline constexpr std::string_view kIdle = "待機中";
inline constexpr std::string_view kIdleWithReason = "待機中（%@）";
inline constexpr std::string_view kWaitingForVideo = "接続中（映像の開始を待っています）";
inline constexpr std::string_view kViaLocal = "ローカル";
inline constexpr std::string_view kViaTailscale = "Tailscale";
inline constexpr std::string_view kViaHomeLAN = "自宅LAN";
inline constexpr std::string_view kDefaultDeviceName = "端末";

inline constexpr std::string_view kReasonSwitching = "新しい接続に切り替え";
inline constexpr std::string_view kReasonConnectionLost = "接続が切れました";
inline constexpr std::string_view kReasonNoResponse = "接続が切れました（応答なし）";
inline constexpr std::string_view kReasonDeviceRemoved = "この端末の登録が削除されました";
inline constexpr std::string_view kReasonByeFormat = "%@ で切断";
inline constexpr std::string_view kReasonTemporaryFormat = "%@ が裏に回った（一時的な切断）";
inline constexpr std::string_view kReasonWebRTCFailed = "WebRTC の接続に失敗";

inline constexpr std::string_view kDisplaySleepReason = "Tavrin Host 接続中";
inline constexpr std::string_view kWakeWhileLocked = "Tavrin Host：ロック中に接続";

// Fills the one "%@" of `format` with `value`.
inline std::string fill(std::string_view format, std::string_view value) {
  return fillFormat(format, {value});
}

}  // namespace tavrin::session_texts
