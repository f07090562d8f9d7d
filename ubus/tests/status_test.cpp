/*
 * Checks that strerror gives the bus library's message text for each named status constant, and
 * that numbers past the last constant (14, 1000) and negative ones fall back to "Unknown error". A
 * second test pins four constants to fixed numbers, so the names stay equal to the status values
 * that travel in reply messages.
 */
#include <gtest/gtest.h>

#include "orso/ubus.h"

namespace {

TEST(StrError, GivesTheBusLibraryTexts) {
    const struct {
        int status;
        const char* text;
    } cases[] = {
        {orso::ubus::ok, "Success"},
        {orso::ubus::invalid_command, "Invalid command"},
        {orso::ubus::invalid_argument, "Invalid argument"},
        {orso::ubus::method_not_found, "Method not found"},
        {orso::ubus::not_found, "Not found"},
        {orso::ubus::no_data, "No response"},
        {orso::ubus::permission_denied, "Permission denied"},
        {orso::ubus::timeout, "Request timed out"},
        {orso::ubus::not_supported, "Operation not supported"},
        {orso::ubus::unknown_error, "Unknown error"},
        {orso::ubus::connection_failed, "Connection failed"},
        {orso::ubus::no_memory, "Out of memory"},
        {orso::ubus::parse_error, "Parsing message data failed"},
        {orso::ubus::system_error, "System error"},
        {14, "Unknown error"},
        {-1, "Unknown error"},
        {1000, "Unknown error"},
    };
    // The status is streamed into the failure message, so a mismatch names the case that failed.
    for (const auto& c : cases) EXPECT_STREQ(orso::ubus::strerror(c.status), c.text) << c.status;
}

TEST(StrError, StatusNumbersAreTheWireNumbers) {
    EXPECT_EQ(orso::ubus::no_data, 5);
    EXPECT_EQ(orso::ubus::timeout, 7);
    EXPECT_EQ(orso::ubus::connection_failed, 10);
    EXPECT_EQ(orso::ubus::system_error, 13);
}

}  // namespace
