#pragma once

// The Modbus TCP register map of one unit, shared by the server, its tests
// and docs/modbus.md (which gives it as a table). Addresses are the
// protocol's, counted from 0. Values are the unit's own units: tenths of a
// degree, whole seconds, hundredths of a second; a 32-bit value takes two
// registers, the high word first.
namespace ModbusMap {

// Input registers (function 4), read only.
enum Input : int {
    kTemperature = 0,    // tenths of a degree, signed (two's complement)
    kLowerThreshold = 1, // tenths of a degree
    kUpperThreshold = 2,
    kOverheatDelay = 3,       // seconds
    kRotationPeriodHigh = 4,  // seconds, 32 bits
    kRotationPeriodLow = 5,   //
    kFlashCount = 6,          // flashes as the panel shows them
    kFlashPause = 7,          // hundredths of a second
    kRotationCounterHigh = 8, // seconds, 32 bits
    kRotationCounterLow = 9,  //
    kStatusBits = 10,         // the unit's status byte
    kAc1Bits = 11,            // 1 LED alarm, 2 the main one, 4 running
    kAc2Bits = 12,            //
    kAlarms = 13,             // 1 AC1 LED, 2 AC2 LED, 4 temperature, 8 any
    kRecordCount = 14,        // alarm records the unit holds
    kNewestRecord = 15,       // the newest record's index
    kOnLine = 16,             // 1 on line, 0 silent
    kSinceReplyHigh = 17,     // seconds since the last reply, 32 bits
    kSinceReplyLow = 18,      // (0xFFFFFFFF before the first)
    kCyclesHigh = 19,         // status replies handled, 32 bits
    kCyclesLow = 20,          //
    kBadChecksumsHigh = 21,   // replies with a bad checksum, 32 bits
    kBadChecksumsLow = 22,    //
    kFlashCountRaw = 23,      // the unit's own flash count (twice the shown)
    kChecksumOk = 24,         // 1: the last status reply's checksum matched
    kInputCount = 25,
};

// The alarm records: record N (1 to kMaxRecords) takes kRecordRegisters
// input registers from kRecordsStart + (N - 1) * kRecordRegisters.
inline constexpr int kRecordsStart = 100;
inline constexpr int kRecordRegisters = 10;
inline constexpr int kMaxRecords = 255;
enum RecordField : int {
    kRecordIndex = 0, // N, or 0 while the record has not been read
    kRecordYear = 1,  // 2000 + YY; the date and time fields 0 when the
    kRecordMonth = 2, // record's clock text is no date
    kRecordDay = 3,
    kRecordHour = 4,
    kRecordMinute = 5,
    kRecordSecond = 6,
    kRecordLeds = 7,        // bits 1-8 air conditioner 1, 16-128 air conditioner 2
    kRecordTemperature = 8, // tenths of a degree, signed
    kRecordFlags = 9,       // 1 the newest, 2 given up (the unit never answered)
};
inline constexpr int kInputRegisters = kRecordsStart + kMaxRecords * kRecordRegisters;

// Holding registers (function 3 to read, 6 and 16 to write). They read the
// unit's current settings; a write is a command, as on MQTT's set/.
enum Holding : int {
    kHoldingTemperature = 0, // read only: the temperature, as input 0
    kSetLowerThreshold = 1,  // tenths of a degree, 4 to 65535
    kSetUpperThreshold = 2,  //
    kSetOverheatDelay = 3,   // seconds, 0 to 65535
    kSetRotationHigh = 4,    // seconds, 0 to 16777215: both registers in one
    kSetRotationLow = 5,     // write (function 16)
    kSetFlashCount = 6,      // flashes as the panel shows them, 0 to 127
    kSetFlashPause = 7,      // hundredths of a second, 0 to 255
    kSyncClock = 8,          // write 1: the unit's clock set to the computer's
    kDeleteRecords = 9,      // write 1: the unit deletes its alarm records
    kHoldingCount = 10,
};

// Discrete inputs (function 2).
enum Bit : int {
    kOnLineBit = 0,
    kAc1LedAlarmBit = 1,
    kAc2LedAlarmBit = 2,
    kTemperatureAlarmBit = 3,
    kAnyAlarmBit = 4,
    kAc1MainBit = 5,
    kAc2MainBit = 6,
    kAc1RunningBit = 7,
    kAc2RunningBit = 8,
    kChecksumOkBit = 9,
    kBitCount = 10,
};

} // namespace ModbusMap
