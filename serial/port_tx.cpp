// Sending bytes, with the per-port transmit options.
#include <cstdio>

#include "serial/serial_port.h"

namespace tavcom {

namespace {

constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kLf = 0x0A;

// Newline translation: may change the byte, keep it back, change the previous
// character and ask for the previous character to follow this byte.
void TranslateNewline(SerialPort* port, uint8_t& b, bool& send) {
    uint16_t& p = port->prevChar;
    switch (port->newlineMode) {
        case 1:
            if (p == kCr) {
                if (b == kLf) {
                    p = kLf;
                    port->followUp = 1;
                    b = kCr;
                } else {
                    p = b;
                    if (b != kCr) port->followUp = 1;
                    b = kLf;
                }
            } else if (b == kCr) {
                send = false;
            }
            break;
        case 2:
            if (b == kCr) {
                p = kLf;
                port->followUp = 1;
            }
            break;
        case 3:
            // The rule of this mode would hold a CR back, and its follow-up
            // would come round as one more CR with one more follow-up, without
            // end. No caller sets the mode; it sends every byte unchanged.
            break;
        case 4:
            if (p == kCr && b == kLf) send = false;
            break;
        case 5:
            if (b == kLf) b = (p == kCr) ? kLf : kCr;
            break;
        case 6:
            if (b == kLf && p != kLf) {
                p = kLf;
                port->followUp = 1;
                b = kCr;
            }
            break;
        case 7:
            if (b == kCr || b == kLf) {
                if (b == kLf && p == kCr) {
                    send = false;
                } else {
                    b = ' ';
                }
            }
            break;
        case 8:
            if (b == kCr || b == kLf) send = false;
            break;
        default: break;
    }
}

uint16_t RecomputeOptionsActive(const SerialPort* port) {
    bool any = port->echoFlags || port->newlineMode || port->caseMode || port->stripHigh || port->charDelay ||
               port->pauseDuration || port->pauseChar || port->specialDelay || port->specialChar ||
               (port->flowMode & kFlowInMask);
    return any ? 1 : 0;
}

void SetEchoFlag(SerialPort* port, uint16_t flag, bool on) {
    if (on) {
        port->echoFlags |= flag;
    } else {
        port->echoFlags &= uint16_t(~flag);
    }
}

}  // namespace

void ScreenEcho(int16_t byte) {
    std::fputc(byte & 0xFF, stdout);
    std::fflush(stdout);
}

void PortTxRaw(int16_t byte, SerialPort* port) {
    while (port->txReady(port) <= 0) {
    }
    port->putByte(byte, port);
}

int16_t PortPutByte(int16_t c, SerialPort* port) {
    if (port->optionsActive == 0 && (port->flowMode & kFlowOutMask) == 0) {
        // Nothing here looks at the line or the clock between two bytes: no
        // output flow control (an XOFF or a dropped CTS must stop the very next
        // byte), no echo wait, no character delays, no input flow control
        // whose thresholds send from the receive interrupt. So the THRE wait
        // may run ahead of the host's clock and the bytes go out in batches;
        // every other path waits for each byte on the host's clock.
        platform::TransmitAhead ahead;
        PortTxRaw(c, port);
        return kPortOk;
    }
    uint8_t b = uint8_t(c & 0xFF);
    bool send = true;

    if (port->pauseDuration != 0 && uint16_t(c) == port->pauseChar) {
        PortDelay(port->pauseDuration);
        send = false;
    }
    // With a transmit queue the transmit handler honours the stops instead.
    if (port->txQueue.buffer == nullptr) {
        if (port->flowMode & kFlowOutXonXoff) {
            while (port->flowState.load() & kFlowOutXonXoff) {
                if (KeyCheckAbort(port->abortKey)) return kPortAborted;
            }
        }
        if (port->flowMode & kFlowOutCts) {
            while (PortGetCts(port) == 0) {
                if (KeyCheckAbort(port->abortKey)) return kPortAborted;
            }
        }
        if (port->flowMode & kFlowOutDsr) {
            while (PortGetDsr(port) == 0) {
                if (KeyCheckAbort(port->abortKey)) return kPortAborted;
            }
        }
    }
    if (port->stripHigh != 0 && b >= 0x80) send = false;
    if (port->caseMode == kCaseUpper && b >= 'a' && b <= 'z') b = uint8_t(b - 32);
    if (port->caseMode == kCaseLower && b >= 'A' && b <= 'Z') b = uint8_t(b + 32);
    TranslateNewline(port, b, send);

    int16_t out = int16_t((c & 0xFF00) | b);
    bool echoRan = false;
    int16_t r = 0;
    if (send) {
        if (port->txFilter != nullptr) out = port->txFilter(out);
        if ((port->echoFlags & kEchoHookA) && port->echoHookA) port->echoHookA(out);
        if ((port->echoFlags & kEchoHookB) && port->echoHookB) port->echoHookB(out);
        if ((port->echoFlags & kEchoHookC) && port->echoHookC) port->echoHookC(out);
        PortTxRaw(out, port);
        // A byte kept back cannot be echoed; waiting for it would only time out.
        if (port->echoFlags & kEchoWait) {
            r = PortWaitByte(out, port->answerTimeout, port);
            if (r == -1) return kPortNoEcho;
            if (r == kPortAborted) return kPortAborted;
            echoRan = true;
        }
    }
    uint16_t v = echoRan ? uint16_t(r) : b;
    if (port->specialDelay != 0 && v == port->specialChar) {
        PortDelay(port->specialDelay);
    } else if (port->charDelay != 0) {
        PortDelay(port->charDelay);
    }
    if (port->followUp == 0) {
        port->prevChar = uint16_t(c & 0xFF);
    } else {
        port->followUp = 0;
        (void)PortPutByte(int16_t(port->prevChar), port);
    }
    return kPortOk;
}

int16_t PortPutString(const char* text, SerialPort* port) {
    int16_t result = kPortOk;
    for (const char* p = text; *p != '\0'; ++p) {
        result = PortPutByte(int16_t(static_cast<signed char>(*p)), port);
        if (result != kPortOk) break;
    }
    port->txActive.fetch_and(uint16_t(~2u));
    if (port->startTx != nullptr) port->startTx(port);
    return result;
}

int16_t PortSetOption(int16_t code, int32_t value, SerialPort* port) {
    int16_t hook = port->setOptionHook(code, value, port);
    if (hook >= 0) return hook;
    uint16_t v16 = uint16_t(value);
    switch (code) {
        case kOptEchoHookA: SetEchoFlag(port, kEchoHookA, value != 0); break;
        case kOptEchoWait: SetEchoFlag(port, kEchoWait, value != 0); break;
        case kOptEchoHookB:
        case kOptEchoHookC:
            // A 32-bit value cannot name a routine on this machine; hooks are
            // set with PortSetEchoHook. Switching one off works here as well.
            if (value != 0) return kPortUnsupported;
            return PortSetEchoHook(code, nullptr, port);
        case kOptNewlineMode: port->newlineMode = v16; break;
        case kOptCaseMode: port->caseMode = v16; break;
        case kOptStripHigh: port->stripHigh = v16; break;
        case kOptCharDelay: port->charDelay = v16; break;
        case kOptSpecialDelay: port->specialDelay = v16; break;
        case kOptSpecialChar: port->specialChar = v16; break;
        case kOptFlowMode:
            if (value != 0) {
                port->flowMode |= v16;
            } else {
                port->flowMode &= kFlowOutMask | kFlowInDiscard;  // input flow control off
            }
            break;
        case kOptPauseDuration: port->pauseDuration = v16; break;
        case kOptPauseChar: port->pauseChar = v16; break;
        case kOptXonChar: port->xonChar = v16; break;
        case kOptXoffChar: port->xoffChar = v16; break;
        case kOptAbortKey: port->abortKey = v16; break;
        // The water marks work as the control slot's codes of the same numbers.
        case kOptHighWater: (void)UartControl(kControlHighWater, value, port); break;
        case kOptLowWater: (void)UartControl(kControlLowWater, value, port); break;
        default: return kPortUnsupported;
    }
    port->optionsActive = value != 0 ? 1 : RecomputeOptionsActive(port);
    return kPortOk;
}

int16_t PortSetEchoHook(int16_t code, EchoHook hook, SerialPort* port) {
    if (code == kOptEchoHookB) {
        SetEchoFlag(port, kEchoHookB, hook != nullptr);
        port->echoHookB = hook;
    } else if (code == kOptEchoHookC) {
        SetEchoFlag(port, kEchoHookC, hook != nullptr);
        port->echoHookC = hook;
    } else {
        return kPortUnsupported;
    }
    port->optionsActive = hook != nullptr ? 1 : RecomputeOptionsActive(port);
    return kPortOk;
}

void PortSetTxFilter(TxFilter filter, SerialPort* port) { port->txFilter = filter; }

int32_t PortGetOption(int16_t code, SerialPort* port) {
    int32_t hook = port->getOptionHook(code, port);
    if (hook >= 0) return hook;
    switch (code) {
        case kOptEchoHookA: return port->echoFlags & kEchoHookA;
        case kOptEchoWait: return port->echoFlags & kEchoWait;
        case kOptEchoHookB: return port->echoFlags & kEchoHookB;
        case kOptEchoHookC: return port->echoFlags & kEchoHookC;
        case kOptActive: return RecomputeOptionsActive(port);
        case kOptNewlineMode: return port->newlineMode;
        case kOptCaseMode: return port->caseMode;
        case kOptStripHigh: return port->stripHigh;
        case kOptCharDelay: return port->charDelay;
        case kOptSpecialDelay: return port->specialDelay;
        case kOptSpecialChar: return port->specialChar;
        case kOptFlowMode: return port->flowMode & kFlowInMask;
        case kOptPauseDuration: return port->pauseDuration;
        case kOptPauseChar: return port->pauseChar;
        case kOptXonChar: return port->xonChar;
        case kOptXoffChar: return port->xoffChar;
        case kOptAbortKey: return port->abortKey;
        default: return -1;
    }
}

}  // namespace tavcom
