// The claim each run holds on its COM port, between threads of one process
// as between two runs (a named mutex belongs to the thread that took it).
#include <gtest/gtest.h>

#include <thread>

#include "host/windows/port_claim.h"

namespace tavcom::platform {
namespace {

TEST(PortClaim, NamesTheSameClaimForEveryFormOfAPortsName) {
    EXPECT_EQ(ClaimMutexName("\\\\.\\COM5"), L"Local\\tavcom-COM5");
    EXPECT_EQ(ClaimPidName("\\\\.\\com5"), L"Local\\tavcom-COM5-pid");
    EXPECT_EQ(ClaimMutexName("\\\\?\\Global\\CNCA0"), L"Local\\tavcom-GLOBAL_CNCA0");
}

TEST(PortClaim, IsRefusedWhileHeldAndFreeOnceLetGo) {
    const std::string device = "\\\\.\\COM251";
    ClaimHolder holder;
    std::string error;
    auto first = PortClaim::take(device, holder, error);
    ASSERT_NE(first, nullptr) << error;
    EXPECT_FALSE(FindClaimHolder(device).held) << "a claim of this process's own is no other run's";

    auto elsewhere = [&] {
        ClaimHolder seen;
        std::string why;
        bool taken = false;
        std::thread([&] { taken = PortClaim::take(device, seen, why) != nullptr; }).join();
        return std::make_pair(taken, seen);
    };
    const auto [takenWhileHeld, seen] = elsewhere();
    EXPECT_FALSE(takenWhileHeld);
    EXPECT_TRUE(seen.held);
    EXPECT_EQ(seen.pid, GetCurrentProcessId());
    EXPECT_NE(seen.name.find("tavcom_unit_tests"), std::string::npos) << seen.name;
    EXPECT_EQ(ClaimHolderText(seen), " by process " + std::to_string(seen.pid) + " (" + seen.name + ")");

    first.reset();
    EXPECT_TRUE(elsewhere().first) << "the port is free once its claim is let go";
}

TEST(PortClaim, SaysAnotherTavcomWhenTheHolderToldNoPid) {
    EXPECT_EQ(ClaimHolderText(ClaimHolder{true, 0, ""}), " by another tavcom");
}

}  // namespace
}  // namespace tavcom::platform
