/* The packet record for the PACKETDATA the includer defines: one field per item, in the order
   the tablet interface lays them out. Only the items Qt's plugin asks for are needed. */
#ifndef TAVOLIN_PKTDEF_H
#define TAVOLIN_PKTDEF_H

#ifndef PACKETDATA
#error "PACKETDATA must be defined before this header"
#endif

typedef struct tagPACKET {
#if PACKETDATA & PK_CONTEXT
    HCTX pkContext;
#endif
#if PACKETDATA & PK_STATUS
    UINT pkStatus;
#endif
#if PACKETDATA & PK_TIME
    DWORD pkTime;
#endif
#if PACKETDATA & PK_CHANGED
    WTPKT pkChanged;
#endif
#if PACKETDATA & PK_SERIAL_NUMBER
    UINT pkSerialNumber;
#endif
#if PACKETDATA & PK_CURSOR
    UINT pkCursor;
#endif
#if PACKETDATA & PK_BUTTONS
    DWORD pkButtons;
#endif
#if PACKETDATA & PK_X
    LONG pkX;
#endif
#if PACKETDATA & PK_Y
    LONG pkY;
#endif
#if PACKETDATA & PK_Z
    LONG pkZ;
#endif
#if PACKETDATA & PK_NORMAL_PRESSURE
    UINT pkNormalPressure;
#endif
#if PACKETDATA & PK_TANGENT_PRESSURE
    UINT pkTangentPressure;
#endif
#if PACKETDATA & PK_ORIENTATION
    ORIENTATION pkOrientation;
#endif
} PACKET, *PPACKET, *LPPACKET;

#endif
