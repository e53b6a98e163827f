/*
 * Defines the virtual destructor that lets implementations be destroyed through a Prompter
 * pointer.
 */
#include "ui/Prompter.h"

namespace Nobrel::Sync {

Prompter::~Prompter() = default;

} // namespace Nobrel::Sync
