// SPDX-License-Identifier: MIT
// The engine's exceptions as a catcher sees them: which handlers catch a
// raise, which values it carries, and that it survives being copied through
// boost::current_exception.
#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <type_traits>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/exception_ptr.hpp>
#include <gtest/gtest.h>

#include "Engine/Errors/PlayerException.h"
#include "Engine/Errors/PlayerRaise.h"
#include "player/PlayerHelper.h"

namespace Tavrix {
namespace Player {
namespace {

static_assert(std::is_base_of<Tavrix::Exception, Tavrix::Proc::ProcException>::value, "");
static_assert(std::is_base_of<Tavrix::Proc::ProcException, PlayerException>::value, "");
static_assert(std::is_base_of<PlayerException, InvalidArguments>::value, "");
static_assert(std::is_base_of<std::exception, InvalidArguments>::value, "");
static_assert(std::is_base_of<boost::exception, InvalidArguments>::value, "");
static_assert(std::is_copy_constructible<InvalidArguments>::value, "");
static_assert(std::is_copy_constructible<PlayerException>::value, "");

struct RaiseSite {
    const char* description;
    const char* method;
    bool invalidArguments;  // InvalidArguments, else PlayerException
};

const RaiseSite kSites[] = {
    {"m_pVideoStream==NULL", "GoToNextFrame", true},
    {"FAILED to start playing", "Play", false},
    {"GoToFirstFrame FAILED", "GoToFirstFrame", false},
};

int g_raiseLine = 0;

[[noreturn]] void Raise(const RaiseSite& site) {
    if (site.invalidArguments) {
        g_raiseLine = __LINE__ + 1;
        PLAYER_RAISE(InvalidArguments, site.description, site.method);
    }
    g_raiseLine = __LINE__ + 1;
    PLAYER_RAISE(PlayerException, site.description, site.method);
}

// Checks the values a handler reads from a caught engine exception.
void ExpectCarries(const boost::exception& e, const RaiseSite& site) {
    const std::string* description = boost::get_error_info<Tavrix::TagDescription>(e);
    const std::string* method = boost::get_error_info<PlayerException::TagMethodName>(e);
    const std::string* stack = boost::get_error_info<Tavrix::TagCallStack>(e);
    ASSERT_NE(description, nullptr);
    ASSERT_NE(method, nullptr);
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(*description, site.description);
    EXPECT_EQ(*method, site.method);
    EXPECT_FALSE(stack->empty());

    // Boost's location values of the raise.
    const char* const* function = boost::get_error_info<boost::throw_function>(e);
    const char* const* file = boost::get_error_info<boost::throw_file>(e);
    const int* line = boost::get_error_info<boost::throw_line>(e);
    ASSERT_NE(function, nullptr);
    ASSERT_NE(file, nullptr);
    ASSERT_NE(line, nullptr);
    EXPECT_NE(std::strstr(*function, "Raise"), nullptr) << *function;
    EXPECT_NE(std::strstr(*file, "PlayerExceptionTest"), nullptr) << *file;
    EXPECT_EQ(*line, g_raiseLine);
}

// Raises the site and catches it through Handler; fails when Handler does
// not catch it.
template <class Handler>
void ExpectCaughtAs(const RaiseSite& site) {
    SCOPED_TRACE(std::string(site.description) + " caught as " + typeid(Handler).name());
    bool caught = false;
    try {
        Raise(site);
    } catch (const Handler& e) {
        caught = true;
        const boost::exception* be = dynamic_cast<const boost::exception*>(&e);
        ASSERT_NE(be, nullptr);
        ExpectCarries(*be, site);
    } catch (...) {
        ADD_FAILURE() << "not caught by the handler";
    }
    EXPECT_TRUE(caught);
}

TEST(PlayerExceptionTest, EveryRaiseIsCaughtByEachHandlerWithItsValues) {
    for (const RaiseSite& site : kSites) {
        if (site.invalidArguments) ExpectCaughtAs<InvalidArguments>(site);
        ExpectCaughtAs<PlayerException>(site);
        ExpectCaughtAs<Tavrix::Proc::ProcException>(site);
        ExpectCaughtAs<Tavrix::Exception>(site);
        ExpectCaughtAs<std::exception>(site);
        ExpectCaughtAs<boost::exception>(site);
    }
}

TEST(PlayerExceptionTest, PlayerExceptionIsNotTakenForInvalidArguments) {
    bool caughtAsPlayerException = false;
    try {
        try {
            Raise(kSites[1]);
        } catch (const InvalidArguments&) {
            ADD_FAILURE() << "a PlayerException raise reached an InvalidArguments handler";
        }
    } catch (const PlayerException&) {
        caughtAsPlayerException = true;
    }
    EXPECT_TRUE(caughtAsPlayerException);
}

TEST(PlayerExceptionTest, CurrentExceptionCopiesTheRaiseWithTypeAndValues) {
    for (const RaiseSite& site : kSites) {
        SCOPED_TRACE(site.description);
        boost::exception_ptr copy;
        try {
            Raise(site);
        } catch (...) {
            copy = boost::current_exception();
        }
        ASSERT_TRUE(copy);
        // The copy is the engine's type, not boost::unknown_exception.
        try {
            boost::rethrow_exception(copy);
        } catch (const boost::unknown_exception&) {
            ADD_FAILURE() << "the copy lost its type";
        } catch (const InvalidArguments& e) {
            EXPECT_TRUE(site.invalidArguments);
            ExpectCarries(e, site);
        } catch (const PlayerException& e) {
            EXPECT_FALSE(site.invalidArguments);
            ExpectCarries(e, site);
        } catch (...) {
            ADD_FAILURE() << "unexpected type";
        }
    }
}

TEST(PlayerExceptionTest, AnExceptionCopiedByValueKeepsItsValues) {
    try {
        Raise(kSites[0]);
    } catch (const InvalidArguments& e) {
        const InvalidArguments copy(e);
        ExpectCarries(copy, kSites[0]);
        return;
    }
    FAIL() << "not raised";
}

// The first absolute path of a source file in text ("/x/y.cpp", also as
// "/x/y.cpp(12)" or "/x/y.h:3"), or empty.
std::string FirstAbsoluteSourcePath(const std::string& text) {
    static const char* const kSuffixes[] = {".cpp", ".cc", ".cxx", ".h", ".hpp", ".ipp"};
    const char* const kSeparators = " \t\n\"'";
    std::size_t begin = text.find_first_not_of(kSeparators);
    while (begin != std::string::npos) {
        const std::size_t end = std::min(text.find_first_of(kSeparators, begin), text.size());
        std::string token = text.substr(begin, end - begin);
        token = token.substr(0, token.find_first_of("(:"));
        if (!token.empty() && token[0] == '/') {
            for (const char* suffix : kSuffixes) {
                const std::size_t n = std::strlen(suffix);
                if (token.size() > n && token.compare(token.size() - n, n, suffix) == 0) return token;
            }
        }
        begin = text.find_first_not_of(kSeparators, end);
    }
    return {};
}

// What a host logs of an engine exception names the file of the raise from
// the source root: no folder of the machine that built the library, neither
// as throw_file nor anywhere in the diagnostic information (the call stack
// names modules, not source files).
TEST(PlayerExceptionTest, DiagnosticInformationShowsNoSourcePathOfTheBuildMachine) {
    std::string info, file;
    try {
        PlayerHelper helper(nullptr);  // raised inside the engine
    } catch (const InvalidArguments& e) {
        info = boost::diagnostic_information(e);
        const char* const* throwFile = boost::get_error_info<boost::throw_file>(e);
        ASSERT_NE(throwFile, nullptr);
        file = *throwFile;
    }
    ASSERT_FALSE(info.empty()) << "PlayerHelper(nullptr) raised nothing";
    EXPECT_EQ(file.rfind("Engine/", 0), 0u) << file;
    EXPECT_EQ(FirstAbsoluteSourcePath(info), "") << "in:\n" << info;
    EXPECT_EQ(FirstAbsoluteSourcePath("at /src/Engine/Core/X.cpp(44): Throw"), "/src/Engine/Core/X.cpp");
}

}  // namespace
}  // namespace Player
}  // namespace Tavrix
