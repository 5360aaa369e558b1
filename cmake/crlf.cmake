# cmake -DIN=FILE -DOUT=FILE -P crlf.cmake: FILE with CR LF line ends (a line
# that has its CR already keeps one).
file(READ "${IN}" text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUT}" "${text}")
