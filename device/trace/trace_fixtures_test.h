#pragma once
// Outputs of the real trace programs, kept from runs between namespaces
// a -> r1 -> r2 -> b (10.9.1.0/24, 10.9.2.0/24, 10.9.3.0/24; b at 10.9.3.2),
// for the parser's tests. Trailing blanks are the programs' own.

#include <string_view>

namespace zanthera::clienttrace::fixtures {

inline constexpr std::string_view kTracerouteReached =
    R"trace(traceroute to 10.9.3.2 (10.9.3.2), 20 hops max, 60 byte packets
 1  10.9.1.2  0.262 ms  0.005 ms  0.003 ms
 2  10.9.2.2  0.024 ms  0.003 ms  0.003 ms
 3  10.9.3.2  0.019 ms  0.003 ms  0.003 ms
)trace";

inline constexpr std::string_view kTracepathReached = R"trace( 1?: [LOCALHOST]                      pmtu 1500
 1:  10.9.1.2                                              0.044ms 
 1:  10.9.1.2                                              0.004ms 
 2:  10.9.2.2                                              0.011ms 
 3:  10.9.3.2                                              0.015ms reached
     Resume: pmtu 1500 hops 3 back 3 
)trace";

inline constexpr std::string_view kTraceroutePartial =
    R"trace(traceroute to 10.9.3.2 (10.9.3.2), 20 hops max, 60 byte packets
 1  10.9.1.2  0.142 ms  0.007 ms  0.004 ms
 2  10.9.2.2  0.038 ms  0.005 ms  0.005 ms
 3  * * *
 4  * * *
 5  * * *
 6  * * *
 7  * * *
 8  * * *
 9  * * *
10  * * *
11  * * *
12  * * *
13  * * *
14  * * *
15  * * *
16  * * *
17  * * *
18  * * *
19  * * *
20  * * *
)trace";

}  // namespace zanthera::clienttrace::fixtures
