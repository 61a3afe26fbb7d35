// What the unit tests share: a fresh fake Windows for each test, and names
// for the rows of their tables.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/fake/fake_windows.h"

// A test name made from a table row's label.
template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case> &info) {
    std::string name;
    for (const char *p = info.param.label; *p != '\0'; ++p)
        name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

// Each test starts on a fresh machine.
class FakeWindowsTest : public ::testing::Test {
protected:
    void SetUp() override { fake = FakeWindows(); }
};
