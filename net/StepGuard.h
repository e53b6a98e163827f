#pragma once

#include "support/Exception.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <string>

namespace Nobrel::Sync {

/// The three texts a worker step puts between its name and an exception's text
/// (the steps differ in their leading blanks, and the log readers rely on them).
struct StepErrorTexts
{
    const char* poco;
    const char* nobrel;
    const char* unknown;
};

inline constexpr StepErrorTexts kSpacedErrors{" Poco Exception caught : ", " Exception caught : ",
                                              " Unknown Exception caught : "};
inline constexpr StepErrorTexts kDeltaErrors{"Poco Exception caught : ", " Exception caught : ",
                                             " Unknown Exception caught : "};
inline constexpr StepErrorTexts kPlainErrors{"Poco Exception caught : ", "Exception caught : ",
                                             "Unknown Exception caught : "};

/// Runs body; an exception that escapes it is logged on "Sync" as the step's name,
/// the text and the exception's display text and message, then onError() gives
/// the step's result. Nothing escapes a worker step.
template <class Body, class OnError>
bool guardStep(const std::string& name, const StepErrorTexts& texts, Body&& body, OnError&& onError)
{
    Poco::Logger& log = Poco::Logger::get("Sync");
    try
    {
        return body();
    }
    catch (const Poco::Exception& e)
    {
        log.error(name + texts.poco + e.displayText() + " " + e.message());
    }
    catch (const Nobrel::Exception& e)
    {
        log.error(name + texts.nobrel + e.message());
    }
    catch (...)
    {
        log.error(name + texts.unknown);
    }
    return onError();
}

} // namespace Nobrel::Sync
