// SPDX-License-Identifier: MIT
#pragma once
// The seven measurements. Each runs the engine (and its baseline) for real
// time on the calling thread's behalf and appends its rows to the table.
#include <string>
#include <vector>

#include "Measure.h"

namespace Bench {

struct Settings {
    int64 latenessSeconds = 10;   // per rate and clock
    int64 costSeconds = 8;        // measured window per run, scaled to a minute
    int trials = 60;              // per command
    int64 scaleSeconds = 8;       // measured window per engine count
    int64 memoryFirstSeconds = 10;
    int64 memorySecondSeconds = 60;
    std::string outDir;           // where the CSV files go
};

void RunLateness(const Settings& s, std::vector<Row>& rows);  // also the audio-video offset
void RunCost(const Settings& s, std::vector<Row>& rows);
void RunCommands(const Settings& s, std::vector<Row>& rows);
void RunScale(const Settings& s, std::vector<Row>& rows);
void RunMemory(const Settings& s, std::vector<Row>& rows);
void RunRate(const Settings& s, std::vector<Row>& rows);  // playback at 0.25x to 4x, and beside the peer
void RunStartup(const Settings& s, std::vector<Row>& rows);  // first frames after start, resume and seek

// Progress lines go to stderr, so stdout carries only the table.
void Progress(const std::string& line);

}  // namespace Bench
