// Placeholder until the JSON reader lands.
#pragma once
namespace orv::bus { struct Filter {}; }
