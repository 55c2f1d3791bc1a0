PARAMS = {'n': 20}


def signals(df, p):
    ma = MA(df['close'], int(p['n']))
    entry = CROSS(df['close'], ma)
    leave = CROSS(ma, df['close'])
    return entry, leave
